#include "state/page_loader.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using veloxa::state::data_folder_beside;
using veloxa::state::load_page_text;
using veloxa::state::read_first_place;
using veloxa::test::TempDir;
using veloxa::test::write_file;

namespace {

// A home, a working directory and a data folder of the test's own; restores the process's on exit.
class PagePlaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_cwd = std::filesystem::current_path();
        if (const char* home = std::getenv("HOME"))
            saved_home = home;
        std::filesystem::create_directories(root / "home");
        std::filesystem::create_directories(root / "cwd");
        std::filesystem::create_directories(root / "data");
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("VELOXA_DATA_DIR", (root / "data").c_str(), 1);
        std::filesystem::current_path(root / "cwd");
    }
    void TearDown() override
    {
        std::filesystem::current_path(saved_cwd);
        if (saved_home)
            setenv("HOME", saved_home->c_str(), 1);
        unsetenv("VELOXA_DATA_DIR");
    }

    TempDir root;
    std::filesystem::path saved_cwd;
    std::optional<std::string> saved_home;
};

TEST_F(PagePlaces, FirstReadablePlaceWinsElsePlaceholder)
{
    write_file(root / "cwd/dashboard.html", "cwd dashboard");
    write_file(root / "data/dashboard.html", "data dashboard");
    write_file(root / "data/about.html", "data about");
    write_file(root / "home/.veloxa/sources.html", "");
    write_file(root / "cwd/sources.html", "cwd sources");

    EXPECT_EQ(load_page_text("dashboard.html"), "cwd dashboard");
    EXPECT_EQ(load_page_text("about.html"), "data about");
    EXPECT_EQ(load_page_text("settings.html"), "<h1>Veloxa settings.html</h1>");
    // An empty file is a page, and it hides the later places.
    EXPECT_EQ(load_page_text("sources.html"), "");
}

TEST_F(PagePlaces, OnlyRegularFilesAreRead)
{
    // A directory and a FIFO under ~/.veloxa/ are passed over (the FIFO without blocking on it).
    std::filesystem::create_directories(root / "home/.veloxa/dashboard.html");
    std::filesystem::create_directories(root / "home/.veloxa");
    ASSERT_EQ(::mkfifo((root / "home/.veloxa/about.html").c_str(), 0600), 0);
    write_file(root / "cwd/dashboard.html", "real");
    EXPECT_EQ(load_page_text("dashboard.html"), "real");
    EXPECT_EQ(load_page_text("about.html"), "<h1>Veloxa about.html</h1>");
    // A link to a regular file is followed.
    write_file(root / "data/target.html", "linked");
    std::filesystem::create_symlink(root / "data/target.html", root / "cwd/settings.html");
    EXPECT_EQ(load_page_text("settings.html"), "linked");
}

TEST_F(PagePlaces, ChartScriptKeyIsAPathUnderEachPlace)
{
    write_file(root / "home/.veloxa/vendor/chart.umd.min.js", "");
    write_file(root / "cwd/vendor/chart.umd.min.js", "full copy");
    auto bytes = read_first_place("vendor/chart.umd.min.js");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "") << "an empty file in the first place still counts as found";
    std::filesystem::remove(root / "home/.veloxa/vendor/chart.umd.min.js");
    EXPECT_EQ(read_first_place("vendor/chart.umd.min.js").value_or("?"), "full copy");
    std::filesystem::remove(root / "cwd/vendor/chart.umd.min.js");
    EXPECT_FALSE(read_first_place("vendor/chart.umd.min.js"));
}

TEST(DataFolder, BundleResourcesBeforeSharedDataFolder)
{
    TempDir root;
    // The installed Veloxa.app folder: the executables and Resources/ side by side.
    std::filesystem::create_directories(root / "Veloxa.app/Resources");
    std::filesystem::create_directories(root / "share/veloxa");
    EXPECT_EQ(data_folder_beside(root / "Veloxa.app/veloxa-server"), root / "Veloxa.app/Resources");
    // A plain prefix: bin/ beside share/veloxa.
    std::filesystem::create_directories(root / "bin");
    EXPECT_EQ(data_folder_beside(root / "bin/veloxa-server"), root / "share/veloxa");
    // A file named Resources is not a folder of pages.
    std::filesystem::create_directories(root / "other/bin");
    write_file(root / "other/bin/Resources", "");
    EXPECT_NE(data_folder_beside(root / "other/bin/veloxa-server"), root / "other/bin/Resources");
}

} // namespace
