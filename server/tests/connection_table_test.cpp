/*
 * Tests ConnectionTable, which keeps an Activity and a closer for each connection. Past its cap,
 * make_room removes the least-needed connection other than the newcomer and hands back that
 * connection's closer. It hands back an empty closer when nothing may go. The order shown is idle
 * connections longest-waiting first, then one writing its reply, then streams oldest first, and
 * never one handling a request. connection_cap derives the cap from the open-file limit.
 */
#include "api/http/connection_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using veloxa::api::http::Activity;
using veloxa::api::http::connection_cap;
using veloxa::api::http::ConnectionTable;

namespace {

// A table whose closers write the connection's name into `closed`.
struct Fixture {
    explicit Fixture(std::size_t cap, std::chrono::milliseconds idle_after = std::chrono::milliseconds(0))
        : table(cap, idle_after)
    {
    }

    ConnectionTable::Id open(std::string name)
    {
        // The closer writes into this fixture's closed, so the table's closers refer to this very
        // object.
        return table.add([this, name]() { closed.push_back(name); });
    }
    // make_room and take_least_needed both return an empty Closer when nothing is to be closed, so
    // run checks before calling it.
    void run(const ConnectionTable::Closer& close)
    {
        if (close)
            close();
    }

    ConnectionTable table;
    std::vector<std::string> closed;
};

TEST(ConnectionTable, PastTheCapTheLeastNeededIsClosedFirst)
{
    Fixture f(4);
    auto stream_old = f.open("old stream");
    auto stream_new = f.open("new stream");
    auto writing = f.open("slow reader");
    auto idle_short = f.open("idle short");
    f.table.set_activity(stream_old, Activity::streaming);
    f.table.set_activity(stream_new, Activity::streaming);
    f.table.set_activity(writing, Activity::writing_reply);
    EXPECT_FALSE(f.table.make_room(idle_short)) << "at the cap, not past it";

    // Idle connections go first, the one idle longest first even when it connected later; the newcomer
    // itself is spared.
    f.open("idle long");
    // Going through handling and back to awaiting_request restarts idle_short's wait, so "idle
    // long", though opened later, has now waited longer.
    f.table.set_activity(idle_short, Activity::handling);
    f.table.set_activity(idle_short, Activity::awaiting_request);
    auto newcomer = f.open("newcomer");
    f.run(f.table.make_room(newcomer));
    // With six open and a cap of four, each call removes one entry, so the third call finds the
    // table back at its cap.
    f.run(f.table.make_room(newcomer));
    EXPECT_FALSE(f.table.make_room(newcomer));
    EXPECT_EQ(f.closed, (std::vector<std::string>{"idle long", "idle short"}));

    // Then the slow reader, then the streams, oldest first; a running handler never.
    f.table.set_activity(newcomer, Activity::handling);
    f.closed.clear();
    for (int k = 0; k < 3; ++k) {
        auto next = f.open("next " + std::to_string(k));
        f.run(f.table.make_room(next));
        f.table.set_activity(next, Activity::handling);
    }
    EXPECT_EQ(f.closed, (std::vector<std::string>{"slow reader", "old stream", "new stream"}));
    EXPECT_EQ(f.table.size(), 4u);
    auto last = f.open("last");
    // The four others are newcomer and next 0 to 2, all of them handling, so nothing is removed
    // and the table stays past its cap.
    EXPECT_FALSE(f.table.make_room(last)) << "everyone else is handling a request";
    EXPECT_EQ(f.table.size(), 5u);

    f.table.remove(last);
    EXPECT_EQ(f.table.size(), 4u);
    EXPECT_FALSE(f.table.take_least_needed());
}

TEST(ConnectionTable, ConnectionsThatOnlyJustBeganToWaitGoAfterStreams)
{
    Fixture f(2, std::chrono::hours(1));
    auto stream = f.open("stream");
    f.table.set_activity(stream, Activity::streaming);
    auto writing = f.open("writing");
    f.table.set_activity(writing, Activity::writing_reply);
    f.open("awaiting");
    f.run(f.table.make_room(f.open("newcomer")));
    f.run(f.table.make_room(f.open("newcomer 2")));
    // With a cap of two and an hour's idle_after, the stream goes before the writer, unlike in the
    // test above. The freshly waiting connections survive both calls.
    EXPECT_EQ(f.closed, (std::vector<std::string>{"stream", "writing"}));
}

TEST(ConnectionTable, OutOfDescriptorsClosesOneEvenBelowTheCap)
{
    Fixture f(100);
    f.open("first");
    f.open("second");
    f.run(f.table.take_least_needed());
    EXPECT_EQ(f.closed, std::vector<std::string>{"first"});
    EXPECT_EQ(f.table.size(), 1u);
}

TEST(ConnectionTable, CapStaysBelowTheOpenFileLimit)
{
    struct Case {
        std::uint64_t limit;
        std::size_t cap;
    };
    // The cases fit the smaller of three quarters of the limit and the limit less 64, never below
    // 16 and never above 786432. So 100 gives 36, 64 gives 16, and 0 gives 16.
    for (const Case& c : {Case{256, 192}, Case{1024, 768}, Case{20000, 15000}, Case{100, 36}, Case{64, 16},
                          Case{0, 16}, Case{UINT64_MAX, 786432}})
        EXPECT_EQ(connection_cap(c.limit), c.cap) << c.limit;
}

} // namespace
