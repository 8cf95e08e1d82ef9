// What the registry's seed and the content search show of the built-in assistants is what their table
// holds, and the seed and the README name every folder their readers read (the pages' part is checked with
// the built pages).
#include "discover/registry.hpp"
#include "env_guard.hpp"
#include "ingest/agents.hpp"
#include "model/agent_id.hpp"
#include "services/content_search.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace veloxa {
namespace {

using model::builtin_agent_facts;

void add_once(std::vector<std::string>& folders, std::string folder)
{
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(std::move(folder));
}

// Adds the forms of folder `base` followed by `tail` (see `reader_folders`).
void add_base_folder(std::vector<std::string>& folders, const ingest::BaseFolder& base, std::string_view tail)
{
    for (const char* variable : base.env)
        add_once(folders, "$" + std::string(variable) + std::string(tail));
    if (base.setting != nullptr)
        add_base_folder(folders, *base.setting->base, "");
    if (base.otherwise != nullptr)
        add_base_folder(folders, *base.otherwise, tail);
    else
        add_once(folders, "~" + std::string(base.under_home) + std::string(tail));
}

// The folders of `suffix` before its first component with a wildcard, and before its file name.
std::string_view fixed_folders(std::string_view suffix)
{
    const std::size_t end = suffix.rfind('/', std::min(suffix.find_first_of("*?["), suffix.size()));
    return suffix.substr(0, end == std::string_view::npos ? 0 : end);
}

// The folders a built-in assistant's reader reads, as an entry of the registry writes them: "$VARIABLE" for
// each variable that can name one, "~/…" for the folder under the home folder it falls back to. A pattern
// right under the home folder stands for the fixed folders its suffix begins with.
std::vector<std::string> reader_folders(const ingest::BuiltinAgent& agent)
{
    std::vector<std::string> folders;
    for (const ingest::TranscriptPattern& pattern : agent.patterns) {
        const ingest::BaseFolder& base = *pattern.base;
        const bool bare_home = base.env.empty() && base.setting == nullptr && base.otherwise == nullptr &&
                               base.under_home.empty();
        add_base_folder(folders, base, bare_home ? fixed_folders(pattern.suffix) : "");
    }
    if (agent.databases != nullptr) {
        add_base_folder(folders, *agent.databases->base, agent.databases->folder);
        for (const char* variable : agent.databases->variables)
            add_once(folders, "$" + std::string(variable));
    }
    return folders;
}

// Whether `folder` is `place` or lies below it.
bool lies_in(std::string_view folder, std::string_view place)
{
    return folder.starts_with(place) && (folder.size() == place.size() || folder[place.size()] == '/');
}

// Whether the registry's paths can name the folder `folder` stands for: one under the home folder, or one a
// variable the registry expands names.
bool registry_can_name(const std::string& folder)
{
    if (!folder.starts_with('$'))
        return true;
    const std::string variable = folder.substr(1, folder.find('/') - 1);
    test::EnvGuard set(variable.c_str(), "/set");
    return discover::expand_registry_path("$" + variable) == "/set";
}

TEST(BuiltinAgentFacts, TheRegistrySeedOpensWithEachBuiltInAssistantOnce)
{
    const discover::Registry seed = discover::seed_registry();
    ASSERT_GT(seed.sources.size(), model::builtin_agent_count);
    const auto others = seed.sources.begin() + model::builtin_agent_count;
    for (std::size_t place = 0; place < model::builtin_agent_count; ++place) {
        const model::AgentId id = model::builtin_seed_order[place];
        const model::BuiltinAgentFacts& agent = builtin_agent_facts[model::agent_number(id)];
        SCOPED_TRACE(std::string(agent.name));
        EXPECT_TRUE(agent.product.starts_with(agent.name));
        const auto paths = model::listed(agent.product_paths);
        EXPECT_EQ(seed.sources[place], (model::RegEntry{std::string(agent.product), {paths.begin(), paths.end()},
                                                        std::string(agent.product_note)}));
        EXPECT_TRUE(std::none_of(others, seed.sources.end(), [&](const model::RegEntry& entry) {
            return discover::same_entry_name(entry.name, agent.product);
        }));
    }
}

// The cells of the rows of the README's table of the assistants (the one whose header begins "| id |
// assistant |"), header and rule left out.
std::vector<std::vector<std::string>> readme_assistant_rows(const std::string& readme)
{
    std::istringstream lines(readme);
    std::string line;
    while (std::getline(lines, line) && !line.starts_with("| id | assistant |")) {
    }
    std::getline(lines, line); // the rule under the header
    std::vector<std::vector<std::string>> rows;
    while (std::getline(lines, line) && line.starts_with('|')) {
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) {
            const std::size_t first = std::min(cell.find_first_not_of(' '), cell.size());
            cells.push_back(cell.substr(first, cell.find_last_not_of(' ') + 1 - first));
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Whether `text` names `folder` whole: not as the beginning of a longer name.
bool names_folder(std::string_view text, std::string_view folder)
{
    for (std::size_t at = text.find(folder); at != std::string_view::npos; at = text.find(folder, at + 1)) {
        const std::size_t end = at + folder.size();
        if (end == text.size() || std::string_view("`/ )").find(text[end]) != std::string_view::npos)
            return true;
    }
    return false;
}

TEST(BuiltinAgentFacts, TheReadmeShowsEveryBuiltInAssistantWithTheFoldersItsReaderReads)
{
    const std::string readme = test::read_file(VELOXA_README);
    const auto rows = readme_assistant_rows(readme);
    ASSERT_EQ(rows.size(), model::builtin_agent_count) << "rows in the README's table of the assistants";
    for (const ingest::BuiltinAgent& agent : ingest::builtin_agents()) {
        const std::size_t number = model::agent_number(agent.id);
        const std::vector<std::string>& row = rows[number];
        SCOPED_TRACE("the README's table of the assistants, the row for id " + std::to_string(number));
        ASSERT_EQ(row.size(), 3u);
        EXPECT_EQ(row[0], std::to_string(number));
        EXPECT_EQ(row[1], builtin_agent_facts[number].name);
        for (const std::string& folder : reader_folders(agent))
            EXPECT_TRUE(names_folder(row[2], folder))
                << row[1] << " reads " << folder << ", which its row does not name";
    }
    // What the README says of the ids the count leaves to the custom sources.
    for (const std::string& said :
         {"0 to " + std::to_string(model::builtin_agent_count - 1) + " the built-in assistants",
          std::to_string(model::agent_number(model::first_custom_agent)) + " and up the custom sources",
          "At most " + std::to_string(model::custom_agent_count) + " custom sources"})
        EXPECT_NE(readme.find(said), std::string::npos) << "the README does not say \"" << said << "\"";
}

TEST(BuiltinAgentFacts, TheRegistrySeedNamesEveryFolderTheReadersRead)
{
    const discover::Registry seed = discover::seed_registry();
    std::size_t checked = 0;
    for (const ingest::BuiltinAgent& agent : ingest::builtin_agents()) {
        const model::BuiltinAgentFacts& facts = builtin_agent_facts[model::agent_number(agent.id)];
        const auto entry = std::find_if(seed.sources.begin(), seed.sources.end(), [&](const model::RegEntry& e) {
            return discover::same_entry_name(e.name, facts.product);
        });
        ASSERT_NE(entry, seed.sources.end()) << facts.product;
        for (const std::string& folder : reader_folders(agent)) {
            if (!registry_can_name(folder))
                continue;
            ++checked;
            EXPECT_TRUE(std::any_of(entry->paths.begin(), entry->paths.end(),
                                    [&](const std::string& path) { return lies_in(folder, path); }))
                << facts.name << " reads " << folder << ", in none of the paths of its entry in the seed";
        }
    }
    EXPECT_GE(checked, model::builtin_agent_count);
}

TEST(BuiltinAgentFacts, TheContentSearchSkipsEveryBuiltInAssistantsDataFolders)
{
    const auto& skipped = services::content_search_skip_names;
    std::size_t folders = 0;
    for (const model::BuiltinAgentFacts& agent : builtin_agent_facts)
        for (std::string_view folder : model::listed(agent.data_folders)) {
            ++folders;
            EXPECT_EQ(std::count(skipped.begin(), skipped.end(), folder), 1) << folder;
        }
    EXPECT_GT(folders, 0u);
    EXPECT_EQ(skipped.size(), folders + services::content_search_other_skip_names.size());
}

} // namespace
} // namespace veloxa
