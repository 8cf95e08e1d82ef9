// What the registry's seed and the content search show of the built-in assistants is what their table
// holds (the pages' part is checked with the built pages).
#include "discover/registry.hpp"
#include "model/agent_id.hpp"
#include "services/content_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace veloxa {
namespace {

using model::builtin_agent_facts;

TEST(BuiltinAgentFacts, TheRegistrySeedOpensWithEachBuiltInAssistantOnce)
{
    const discover::Registry seed = discover::seed_registry();
    ASSERT_GT(seed.sources.size(), model::builtin_agent_count);
    for (const model::BuiltinAgentFacts& agent : builtin_agent_facts) {
        SCOPED_TRACE(std::string(agent.name));
        EXPECT_TRUE(std::string_view(agent.product).starts_with(agent.name));
        const auto paths = model::listed(agent.product_paths);
        const model::RegEntry expected{std::string(agent.product), {paths.begin(), paths.end()},
                                       std::string(agent.product_note)};
        const auto first_others = seed.sources.begin() + model::builtin_agent_count;
        EXPECT_EQ(std::count(seed.sources.begin(), first_others, expected), 1);
        EXPECT_TRUE(std::none_of(first_others, seed.sources.end(), [&](const model::RegEntry& entry) {
            return discover::same_entry_name(entry.name, agent.product);
        }));
    }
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
