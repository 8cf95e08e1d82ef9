// What the custom sources gave, carried over changes of their list: which agent ids move, and the store,
// the record list and the offset map following them together or not at all, with one sign to the stream's
// clients when they moved.
#include "state/pass/custom_data_reset.hpp"

#include "state/app_state.hpp"
#include "state/store/custom_id_shift.hpp"
#include "state/store/store.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

using veloxa::model::AgentId;
using veloxa::test::custom_agent;
using veloxa::test::custom_number;

namespace veloxa::state {
namespace {

std::vector<model::CustomSource> sources(std::initializer_list<const char*> ids)
{
    std::vector<model::CustomSource> list;
    for (const char* id : ids)
        list.push_back({id, id, true, "/x/*.jsonl", "", {}});
    return list;
}

model::UsageRecord record(AgentId agent, std::int64_t t)
{
    return {agent, "m", t, 1, 2, 3, "s", "p"};
}

TEST(CustomAgentMoves, OnlyTheIdsThatChangeAreListed)
{
    using Moves = CustomAgentMoves;
    struct Case {
        const char* name;
        std::vector<model::CustomSource> before, after;
        Moves moves;
    };
    const Case cases[] = {
        {"added at the end", sources({"a", "b"}), sources({"a", "b", "c"}), {}},
        {"removed last", sources({"a", "b"}), sources({"a"}), {{custom_agent(1), std::nullopt}}},
        {"removed in the middle", sources({"a", "b", "c", "d"}), sources({"a", "c", "d"}),
         {{custom_agent(1), std::nullopt}, {custom_agent(2), custom_agent(1)}, {custom_agent(3), custom_agent(2)}}},
        {"reordered", sources({"a", "b"}), sources({"b", "a"}),
         {{custom_agent(0), custom_agent(1)}, {custom_agent(1), custom_agent(0)}}},
        // A repeated id reads under its first entry's id and has none of its own.
        {"repeat removed", sources({"a", "b", "a"}), sources({"a", "b"}), {}},
        {"first of a repeat removed", sources({"a", "b", "a"}), sources({"b", "a"}),
         {{custom_agent(0), custom_agent(1)}, {custom_agent(1), custom_agent(0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(custom_agent_moves(c.before, c.after), c.moves);
    }

    // Past the 8-bit ids a source has no data; once the first source goes, it takes the last id, fresh.
    std::vector<model::CustomSource> many;
    for (int k = 0; k < 250; ++k)
        many.push_back({"s" + std::to_string(k), "n", true, "/x", "", {}});
    Moves moves = custom_agent_moves(many, {many.begin() + 1, many.end()});
    EXPECT_EQ(moves.size(), model::max_custom_sources);
    EXPECT_EQ(moves.at(custom_agent(0)), std::nullopt);
    EXPECT_EQ(moves.at(AgentId{255}), AgentId{254});
}

class MoveCustomDataTest : public ::testing::Test {
protected:
    MoveCustomDataTest()
    {
        app_.store = open_store((dir_ / "v.db").string()).value();
        // Two rows equal but for the agent, so a move that let them meet under one id would break the
        // records' uniqueness.
        for (const model::UsageRecord& r : {record(AgentId::claude_code, 1), record(custom_agent(0), 2),
                                            record(custom_agent(1), 2), record(custom_agent(2), 3),
                                            record(custom_agent(1), 4)}) {
            EXPECT_EQ(insert_record(*app_.store, r).value(), Insertion::added);
            app_.records.edit().push_back(r);
        }
        app_.offsets = {{"/builtin", {5, AgentId{2}, {}}},
                        {"/a", {6, custom_agent(0), {}}},
                        {"/b", {7, custom_agent(1), {}}},
                        {"/c", {8, custom_agent(2), {}}}};
        std::vector<model::FileOffsetUpdate> stored;
        for (const auto& [path, entry] : app_.offsets)
            stored.push_back({std::string(path), entry.agent, entry.off, {}});
        EXPECT_TRUE(save_file_offsets(*app_.store, stored).has_value());
    }

    std::vector<unsigned> agents_in_memory()
    {
        std::vector<unsigned> agents;
        for (const auto& r : app_.records)
            agents.push_back(model::agent_number(r.agent));
        return agents;
    }
    std::vector<unsigned> agents_in_store()
    {
        std::vector<unsigned> agents;
        for (const auto& r : load_records(*app_.store))
            agents.push_back(model::agent_number(r.agent));
        return agents;
    }

    test::TempDir dir_;
    AppState app_;
};

TEST_F(MoveCustomDataTest, RemovalInTheMiddleKeepsAndRenumbersTheOthers)
{
    auto stream = app_.broadcast->subscribe();
    ASSERT_TRUE(move_custom_data(app_, sources({"a", "b", "c"}), sources({"a", "c"})).has_value());
    EXPECT_EQ(agents_in_memory(), (std::vector<unsigned>{2, custom_number(0), custom_number(1)}));
    EXPECT_EQ(agents_in_store(), (std::vector<unsigned>{2, custom_number(0), custom_number(1)}));
    EXPECT_EQ(app_.records[2].t, 3); // c's record, now under 11
    const model::OffsetMap expected{
        {"/builtin", {5, AgentId{2}, {}}}, {"/a", {6, custom_agent(0), {}}}, {"/c", {8, custom_agent(1), {}}}};
    EXPECT_EQ(app_.offsets, expected);
    EXPECT_EQ(load_file_offsets(*app_.store), expected);
    EXPECT_EQ(app_.change_counter.load(), 1u);
    // The stream's clients are told to fetch the list again, once.
    BroadcastReceiver::Result sent = stream->try_receive();
    ASSERT_EQ(sent.status, BroadcastReceiver::Status::change);
    EXPECT_TRUE(sent.change->change.reload);
    EXPECT_TRUE(sent.change->change.added.empty());
    EXPECT_EQ(stream->try_receive().status, BroadcastReceiver::Status::empty);

    // A change that moves no id touches nothing.
    ASSERT_TRUE(move_custom_data(app_, sources({"a", "c"}), sources({"a", "c", "d"})).has_value());
    EXPECT_EQ(app_.change_counter.load(), 1u);
    EXPECT_EQ(stream->try_receive().status, BroadcastReceiver::Status::empty);
}

TEST_F(MoveCustomDataTest, SwappedSourcesTakeTheirRowsAlong)
{
    ASSERT_TRUE(move_custom_data(app_, sources({"a", "b"}), sources({"b", "a"})).has_value());
    const std::vector<unsigned> swapped{2, custom_number(1), custom_number(0), custom_number(2), custom_number(0)};
    EXPECT_EQ(agents_in_store(), swapped);
    EXPECT_EQ(agents_in_memory(), swapped);
    EXPECT_EQ(app_.offsets.at("/a").agent, custom_agent(1));
    EXPECT_EQ(app_.offsets.at("/b").agent, custom_agent(0));
}

TEST_F(MoveCustomDataTest, FailedStoreChangeLeavesEverythingAsItWas)
{
    ASSERT_EQ(test::StoreFile(dir_ / "v.db")
                  .exec("CREATE TRIGGER keep BEFORE UPDATE ON file_state BEGIN SELECT RAISE(ABORT, 'kept'); END;"),
              "");
    const model::OffsetMap offsets = app_.offsets;
    auto stream = app_.broadcast->subscribe();
    auto status = move_custom_data(app_, sources({"a", "b", "c"}), sources({"a", "c"}));
    EXPECT_FALSE(status.has_value());
    EXPECT_NE(status.error().message.find("kept"), std::string::npos) << status.error().message;
    const std::vector<unsigned> unchanged{2, custom_number(0), custom_number(1), custom_number(2), custom_number(1)};
    EXPECT_EQ(agents_in_store(), unchanged);
    EXPECT_EQ(agents_in_memory(), unchanged);
    EXPECT_EQ(app_.offsets, offsets);
    EXPECT_EQ(app_.change_counter.load(), 0u);
    EXPECT_EQ(stream->try_receive().status, BroadcastReceiver::Status::empty);
}

// A new built-in assistant takes the first custom id: every custom source's rows and read positions move one
// id up, the equal rows of two sources included, and those of the last 8-bit id, which no id is left for, go.
TEST_F(MoveCustomDataTest, NewBuiltinAssistantShiftsTheCustomIdsUp)
{
    test::StoreFile file(dir_ / "v.db");
    ASSERT_EQ(file.exec("INSERT INTO records(a,m,t,i,o,c,s,p) VALUES(255,'m',9,1,2,3,'s','p');"
                        "INSERT INTO file_state(path,agent,off) VALUES('/last',255,1);"),
              "");
    // The obvious renumbering meets the first source's row under the second's id.
    const std::string obvious = "UPDATE records SET a=a+1 WHERE a>=" + std::to_string(custom_number(0));
    EXPECT_NE(file.exec(obvious).find("UNIQUE"), std::string::npos);

    ASSERT_TRUE(shift_custom_ids_up(*app_.store, model::first_custom_agent).has_value());
    EXPECT_EQ(agents_in_store(),
              (std::vector<unsigned>{2, custom_number(1), custom_number(2), custom_number(3), custom_number(2)}));
    const model::OffsetMap shifted{{"/builtin", {5, AgentId{2}, {}}},
                                   {"/a", {6, custom_agent(1), {}}},
                                   {"/b", {7, custom_agent(2), {}}},
                                   {"/c", {8, custom_agent(3), {}}}};
    EXPECT_EQ(load_file_offsets(*app_.store), shifted);
    // The made-up eleventh assistant's records go under the freed id, beside the equal ones moved up.
    const model::UsageRecord eleventh = record(model::first_custom_agent, 2);
    EXPECT_EQ(insert_record(*app_.store, eleventh).value(), Insertion::added);

    // A store the shift cannot change is left as it was.
    ASSERT_EQ(file.exec("CREATE TRIGGER keep BEFORE UPDATE ON records BEGIN SELECT RAISE(ABORT, 'kept'); END;"), "");
    EXPECT_FALSE(shift_custom_ids_up(*app_.store, model::first_custom_agent).has_value());
    EXPECT_EQ(load_file_offsets(*app_.store), shifted);
}

} // namespace
} // namespace veloxa::state
