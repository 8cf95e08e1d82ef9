/*
 * Tests the file helpers: capped reads that refuse anything but a regular file, a PathFolder that
 * splits a path into an open folder and a name for open_regular_at, atomic writes that replace a
 * whole file (through links too) and leave no temporary behind, and write_all's loop over short
 * writes. Each test works in its own TempDir and builds its files with write_file, so no state
 * passes between tests. A failed read gives std::nullopt, and the overloads that take a
 * std::error_code also say why it failed.
 */
#include "model/file_io.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

using namespace veloxa::model;
using veloxa::test::TempDir;
using veloxa::test::write_file;

namespace {

TEST(FileIo, ReadsOnlyRegularFilesWithinTheCap)
{
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    EXPECT_EQ(read_regular_file(dir / "a.txt"), "hello");
    EXPECT_EQ(read_regular_file(dir / "a.txt", 5), "hello");
    // The cap is inclusive and is not a truncation: the five-byte file passes a cap of 5, while a
    // cap of 4 refuses the file outright.
    EXPECT_EQ(read_regular_file(dir / "a.txt", 4), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "missing"), std::nullopt);
    // A directory and a FIFO both exist but are not regular; opening a FIFO for reading normally
    // waits for a writer, so this line would hang if the read tried to open it first.
    EXPECT_EQ(read_regular_file(dir.path()), std::nullopt);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(dir / "fifo"), std::nullopt);
}

TEST(FileIo, PrefixReadStopsAtTheCapAndRefusesWhatIsNotRegular)
{
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    // Unlike read_regular_file, the prefix read cuts at the cap instead of refusing: 3 bytes of
    // "hello" give "hel", and a cap past the end gives the whole file.
    EXPECT_EQ(read_regular_file_prefix(dir / "a.txt", 3), "hel");
    EXPECT_EQ(read_regular_file_prefix(dir / "a.txt", 100), "hello");
    EXPECT_EQ(read_regular_file_prefix(dir / "missing", 10), std::nullopt);
    EXPECT_EQ(read_regular_file_prefix(dir.path(), 10), std::nullopt);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file_prefix(dir / "fifo", 10), std::nullopt);
    // /dev/zero could fill any cap, but it is a character device, so it is refused like the FIFO.
    EXPECT_EQ(read_regular_file_prefix("/dev/zero", 10), std::nullopt);
}

// A run through paths looks each one up from its folder, and finds what the whole path names: across folders,
// back to one left, through a linked folder; where the folder does not open, or the path names none, the path
// is looked up as it stands and fails or opens as it would.
TEST(FileIo, PathFolderFindsWhatTheWholePathNames)
{
    TempDir dir;
    write_file(dir / "a/x.txt", "ax");
    write_file(dir / "b/x.txt", "bx");
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    const std::string d = dir.path().string();
    PathFolder folders;
    // Every case goes through the same PathFolder, so each lookup starts from whatever folder the
    // case before it left open. pread reads at most 16 bytes from offset 0, and a failed pread
    // (-1) is clamped to an empty string.
    auto content = [&](const std::string& path) -> std::optional<std::string> {
        const PathFolder::At at = folders.at(path);
        std::error_code error;
        std::optional<RegularFile> file = open_regular_at(at.folder, at.name, error);
        if (!file)
            return std::nullopt;
        char buffer[16];
        const ssize_t got = ::pread(file->fd.get(), buffer, sizeof buffer, 0);
        return std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    };
    // The order matters: a, then b, then back to a switches folders; link reaches a's file through
    // a linked folder; missing, nothing and "a/" fail; the last b case checks that lookups still
    // work after those failures.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {d + "/a/x.txt", "ax"},    {d + "/b/x.txt", "bx"}, {d + "/a/x.txt", "ax"},
        {d + "/link/x.txt", "ax"}, {d + "/missing/x.txt", std::nullopt}, {d + "/a/nothing", std::nullopt},
        {d + "/a/", std::nullopt}, {d + "/b/x.txt", "bx"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(content(path), expected) << path;
    // A bare name has no folder part, and it is looked up against the current directory descriptor
    // AT_FDCWD with its name unchanged.
    EXPECT_EQ(folders.at("x.txt").folder, AT_FDCWD);
    EXPECT_STREQ(folders.at("x.txt").name, "x.txt");
    const std::string root_file = "/x.txt";
    // A file directly under the root also comes back with AT_FDCWD as its folder.
    EXPECT_EQ(folders.at(root_file).folder, AT_FDCWD);
}

TEST(FileIo, AtomicWriteReplacesWholeAndLeavesNothingBehind)
{
    TempDir dir;
    const auto file = dir / "f.json";
    write_file(file, "old content that is longer");
    // write_file_atomically returns an error code that is empty on success, hence ASSERT_FALSE.
    // The short "new" fully replaces the longer old text, and a folder holding one entry shows no
    // temporary file was left.
    ASSERT_FALSE(write_file_atomically(file, "new"));
    EXPECT_EQ(read_regular_file(file), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // Created with the ordinary mode, not the private one of a temporary file.
    mode_t mask = ::umask(022);
    ASSERT_FALSE(write_file_atomically(dir / "g.json", "x"));
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "g.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // A missing parent folder is reported as an error; the folders are not created.
    EXPECT_TRUE(write_file_atomically(dir / "no" / "such" / "folder.json", "x"));
}

TEST(FileIo, ReadErrorsNameTheCause)
{
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    std::error_code error;
    EXPECT_EQ(read_regular_file(dir / "a.txt", 5, error), "hello");
    EXPECT_FALSE(error);
    // A path that runs on below a regular file fails as not_a_directory, which is distinct from a
    // missing name or a directory.
    const std::pair<std::filesystem::path, std::errc> cases[] = {
        {dir / "missing", std::errc::no_such_file_or_directory},
        {dir.path(), std::errc::is_a_directory},
        {dir / "a.txt" / "below", std::errc::not_a_directory},
    };
    for (const auto& [path, cause] : cases) {
        EXPECT_EQ(read_regular_file(path, 100, error), std::nullopt) << path;
        EXPECT_EQ(error, cause) << path;
    }
    // Over the cap the error is file_too_large, a cause the overload without an error code can
    // only show as std::nullopt.
    EXPECT_EQ(read_regular_file(dir / "a.txt", 4, error), std::nullopt);
    EXPECT_EQ(error, std::errc::file_too_large);
}

// A file kept in a dotfiles repository and linked into place: the write replaces the file the links lead
// to, in its own folder, and every link stays a link.
TEST(FileIo, AtomicWriteThroughLinksReplacesTheLinkedFile)
{
    namespace fs = std::filesystem;
    TempDir dir;
    write_file(dir / "dotfiles/a.json", "old");
    fs::create_directories(dir / "home");
    // The relative target is resolved from the link's own folder (home), so it reaches
    // dotfiles/a.json. chain is a link to that link, and dangling names a file that does not exist
    // yet, which the write then creates.
    fs::create_symlink("../dotfiles/a.json", dir / "home/relative.json");
    fs::create_symlink(dir / "home/relative.json", dir / "home/chain.json");
    fs::create_symlink(dir / "dotfiles/new.json", dir / "home/dangling.json");
    const std::pair<const char*, fs::path> cases[] = {
        {"home/relative.json", dir / "dotfiles/a.json"},
        {"home/chain.json", dir / "dotfiles/a.json"},
        {"home/dangling.json", dir / "dotfiles/new.json"},
    };
    for (const auto& [link, target] : cases) {
        ASSERT_FALSE(write_file_atomically(dir / link, link)) << link;
        EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
        EXPECT_EQ(read_regular_file(target), link);
    }
    // dotfiles ends with a.json and new.json, and home still holds its three links.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), {}), 2); // no temporary file left
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "home"), {}), 3);

    // A link to itself fails with too_many_symbolic_link_levels, and the link is left in place.
    fs::create_symlink("loop.json", dir / "home/loop.json");
    EXPECT_EQ(write_file_atomically(dir / "home/loop.json", "x"), std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(fs::is_symlink(dir / "home/loop.json"));
}

TEST(FileIo, WriteAllGetsEveryByteThroughShortWritesAndReportsAFailingDescriptor)
{
    // Far more than a pipe holds at once, so the writer has to go round several times.
    const std::string text(1 << 20, 'x');
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(got));
    });
    // The write end is closed only after write_all returns; that gives the reader end of file and
    // lets join finish.
    EXPECT_FALSE(write_all(ends[1], text));
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(received.size(), text.size());

    TempDir dir;
    write_file(dir / "read-only", "");
    int read_only = ::open((dir / "read-only").c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    // Writing to a descriptor opened read-only fails with bad_file_descriptor, and that error is
    // passed back rather than retried.
    EXPECT_EQ(write_all(read_only, "x"), std::make_error_code(std::errc::bad_file_descriptor));
    ::close(read_only);
    // read_only is closed by now, yet an empty text still returns no error: with nothing to write,
    // no failure is reported.
    EXPECT_FALSE(write_all(read_only, ""));
}

} // namespace
