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
