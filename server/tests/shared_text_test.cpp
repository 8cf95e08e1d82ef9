/*
 * Tests SharedText, where equal texts share one counted copy named by identity(), and the two
 * caches that hand out those copies. Every count check compares SharedText::distinct_count()
 * against the value read when the test began. A copy left alive or freed too early therefore shows
 * as a difference, whatever else exists in the process. Single-thread tests pin down equality,
 * ordering, byte handling, the empty text and how numbers are reused. Threaded tests check that
 * making, copying and dropping texts at once keeps one copy per text and frees each copy with its
 * last holder.
 */
#include "model/shared_text.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using veloxa::model::SharedText;

TEST(SharedText, EqualTextsShareOneCopyThatLivesAsLongAsItsLastHolder)
{
    const std::size_t before = SharedText::distinct_count();
    {
        SharedText a = std::string("shared-text-test-model");
        SharedText b("shared-text-test-model");
        SharedText c = std::string_view("shared-text-test-other");
        // The three texts are built from std::string, from a literal and from std::string_view.
        // The two equal ones share one identity, so the count rises by 2, not 3.
        EXPECT_EQ(a.identity(), b.identity());
        EXPECT_EQ(a, b);
        EXPECT_NE(a, c);
        EXPECT_EQ(a, "shared-text-test-model");
        EXPECT_EQ(SharedText::distinct_count(), before + 2);

        // The move hands a's hold to moved, so the model text stays alive through moved after b is
        // cleared below.
        SharedText moved = std::move(a);
        a = c; // a moved-from text can be assigned again
        c = *&c; // assigned to itself, it stays
        EXPECT_EQ(a, "shared-text-test-other");
        EXPECT_EQ(c, "shared-text-test-other");
        EXPECT_EQ(moved, b);
        // The count stays at before + 2 after this reset, which shows the empty text is not
        // counted as a distinct copy.
        b = SharedText();
        EXPECT_EQ(SharedText::distinct_count(), before + 2) << "moved still holds the model";
    }
    // Leaving the scope drops moved, a and c, the last holders of both texts, so both copies are
    // freed.
    EXPECT_EQ(SharedText::distinct_count(), before);

    // The same text made again after it was freed is a fresh, equal copy.
    SharedText again("shared-text-test-model");
    EXPECT_EQ(again.view(), "shared-text-test-model");
}

TEST(SharedText, OrdersByTheTextAndKeepsBytesAsGiven)
{
    // Ordering is by characters as in std::string_view: a prefix or the empty text comes first.
    // Comparing with a plain string_view also works.
    EXPECT_LT(SharedText("abc"), SharedText("abd"));
    EXPECT_LT(SharedText(""), SharedText("a"));
    EXPECT_GT(SharedText("b"), std::string_view("a"));

    // The length-taking constructor gives four bytes, including a NUL and 0xff. size() and view()
    // must keep all four.
    const std::string bytes("a\0b\xff", 4);
    SharedText text(bytes);
    EXPECT_EQ(text.size(), 4u);
    EXPECT_EQ(text.view(), bytes);
    EXPECT_NE(text, SharedText("a")) << "an embedded NUL does not end the text";
}

TEST(SharedText, TheEmptyTextIsAnEmptyValueNotAMissingOne)
{
    SharedText empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty, SharedText(""));
    EXPECT_EQ(empty, std::string());
    // A null pointer bound with sqlite3_bind_text becomes SQL NULL, so data() must point somewhere
    // even when the text is empty.
    ASSERT_NE(empty.data(), nullptr);

    // Bound to SQLite, it is '' and not NULL.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // typeof(?1) names the SQL type of whatever is bound, so the step returns "text" or "null".
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT typeof(?1)", -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_text(statement, 1, empty.data(), static_cast<int>(empty.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "text");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST(SharedText, ManyThreadsMakingCopyingAndDroppingTheSameTextsStayConsistent)
{
    const std::size_t before = SharedText::distinct_count();
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 8; ++worker) {
        threads.emplace_back([worker] {
            std::vector<SharedText> held;
            for (int round = 0; round < 20'000; ++round) {
                // round % 7 gives seven texts that all eight threads keep making and freeing at
                // once.
                SharedText text("shared-text-race-" + std::to_string(round % 7));
                // About one round in three keeps a copy, and held caps at five by dropping its
                // oldest. Copies therefore outlive the round that made them and are released while
                // other threads make the same texts.
                if ((round + worker) % 3 == 0)
                    held.push_back(text);
                if (held.size() > 5)
                    held.erase(held.begin());
                ASSERT_EQ(text.view(), "shared-text-race-" + std::to_string(round % 7));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(SharedText::distinct_count(), before) << "every copy was freed with its last holder";
}

TEST(RecentTexts, FindsWhatItWasGivenAndMakesTheSameSharedCopies)
{
    veloxa::model::RecentTexts recent;
    // find only looks up and makes nothing, so a text never passed to get gives nullptr.
    EXPECT_EQ(recent.find("recent-text-a"), nullptr);
    EXPECT_EQ(recent.find(""), nullptr) << "the empty text is never cached, it costs nothing to make";

    // get makes or reuses the shared copy and records it. A later find then points at a SharedText
    // with the same identity.
    const SharedText a = recent.get("recent-text-a");
    ASSERT_NE(recent.find("recent-text-a"), nullptr);
    EXPECT_EQ(recent.find("recent-text-a")->identity(), a.identity());
    EXPECT_EQ(SharedText("recent-text-a").identity(), a.identity()) << "the cache hands out the shared copy";
    EXPECT_TRUE(recent.get("").empty());

    // Many texts through few slots: whatever is evicted, each answer is the right text.
    for (int k = 0; k < 2'000; ++k) {
        // The 700 texts each come round about three times, 700 steps apart, so a text's earlier
        // entry may be gone by its next get.
        const std::string text = "recent-text-" + std::to_string(k % 700);
        EXPECT_EQ(recent.get(text), text);
    }
}

TEST(TextCache, HandsOutTheSharedCopiesAndGivesBackEveryHold)
{
    const std::size_t before = SharedText::distinct_count();
    std::vector<SharedText> kept;
    {
        veloxa::model::TextCache cache;
        // find returns an empty optional on a miss. add returns the shared copy, and for the empty
        // text it returns an empty SharedText without storing it.
        EXPECT_FALSE(cache.find("text-cache-a"));
        EXPECT_TRUE(cache.add("").empty());
        EXPECT_FALSE(cache.find("")) << "the empty text is never cached";

        const SharedText a = cache.add("text-cache-a");
        EXPECT_EQ(a.identity(), SharedText("text-cache-a").identity());
        // More copies than one bulk of holds, and more texts than the first table has slots, some of them
        // longer than a slot keeps.
        for (int k = 0; k < 10'000; ++k) {
            // Because 300 is even, k % 2 equals (k % 300) % 2, so each number always gets the same
            // suffix. Even ones get 60 'x', which gives exactly 300 distinct texts.
            const std::string text = "text-cache-" + std::to_string(k % 300) + (k % 2 ? "" : std::string(60, 'x'));
            std::optional<SharedText> copy = cache.find(text);
            if (!copy)
                copy = cache.add(text);
            ASSERT_EQ(copy->view(), text);
            ASSERT_EQ(copy->identity(), SharedText(text).identity());
            // k runs 0 to 9996 in steps of 7, so kept gets 1,429 copies. Since 7 and 300 share no
            // factor, these cover all 300 texts, starting with the long form of "text-cache-0".
            if (k % 7 == 0)
                kept.push_back(*copy);
        }
        // The 300 loop texts plus "text-cache-a" each exist once, however many copies were handed
        // out.
        EXPECT_EQ(SharedText::distinct_count(), before + 1 + 300);
    }
    // The cache is gone: what was handed out still holds its texts, and nothing else does.
    EXPECT_EQ(kept.front().view(), "text-cache-0" + std::string(60, 'x'));
    // Identities remove duplicates among the kept copies, so the surviving count must equal before
    // plus the number of distinct kept texts.
    std::set<std::uint32_t> kept_texts;
    for (const SharedText& text : kept)
        kept_texts.insert(text.identity());
    EXPECT_EQ(SharedText::distinct_count(), before + kept_texts.size());
    kept.clear();
    EXPECT_EQ(SharedText::distinct_count(), before);
}

// Threads loading at once, each with its own cache, over the same few texts: the counts stay exact.
TEST(TextCache, CachesOnManyThreadsOverTheSameTextsStayConsistent)
{
    const std::size_t before = SharedText::distinct_count();
    std::vector<std::vector<SharedText>> made(8);
    {
        std::vector<std::thread> threads;
        for (std::size_t worker = 0; worker < made.size(); ++worker) {
            threads.emplace_back([&made, worker] {
                veloxa::model::TextCache cache;
                for (int k = 0; k < 20'000; ++k) {
                    const std::string text = "text-cache-race-" + std::to_string(k % 5);
                    std::optional<SharedText> copy = cache.find(text);
                    // Every worker produces the same text at the same k, so made can be compared
                    // index by index across threads.
                    made[worker].push_back(copy ? *copy : cache.add(text));
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    // The caches died with their threads, so only made holds copies now: the five texts.
    EXPECT_EQ(SharedText::distinct_count(), before + 5);
    for (const std::vector<SharedText>& texts : made)
        for (std::size_t k = 0; k < texts.size(); ++k)
            ASSERT_EQ(texts[k].identity(), made[0][k].identity()) << "one copy of each text for every thread";
    made.clear();
    EXPECT_EQ(SharedText::distinct_count(), before);
}

TEST(SharedText, AFreedNumberIsGivenAgainWhileOtherHoldersKeepTheirs)
{
    SharedText kept("shared-text-number-kept");
    const SharedText kept_copy = kept;
    std::uint32_t freed_number = 0;
    {
        // freed is the only holder, so its number is released when the scope ends.
        const SharedText freed("shared-text-number-freed");
        freed_number = freed.identity();
    }
    // Reusing that number must not disturb kept, which got its number earlier and is still held
    // twice.
    const SharedText next("shared-text-number-next");
    EXPECT_EQ(next.identity(), freed_number) << "the number freed last is given first";
    EXPECT_EQ(next.view(), "shared-text-number-next");
    EXPECT_EQ(kept.view(), "shared-text-number-kept");
    EXPECT_EQ(kept_copy, kept);
    EXPECT_NE(next, kept);

    // next now holds the old number, so making this text again must take a different one.
    const SharedText freed_again("shared-text-number-freed");
    EXPECT_NE(freed_again.identity(), freed_number) << "its old number names another text now";
    EXPECT_EQ(freed_again.view(), "shared-text-number-freed");
    // "freed" sorts before "next" because 'f' comes before 'n'.
    EXPECT_LT(freed_again, next) << "texts order by their characters, not by their numbers";
}

// Threads that each make texts of their own besides a few shared ones free and take numbers all the time,
// over more texts than the first chunk of entries holds: no text a thread holds ever shows another text.
TEST(SharedText, ManyThreadsMakingAndDroppingTheirOwnTextsNeverSeeAnotherText)
{
    const std::size_t before = SharedText::distinct_count();
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 8; ++worker) {
        threads.emplace_back([worker] {
            // For k a multiple of 4, k % 12 is 0, 4 or 8, so only three texts are common to all
            // workers. The other 750 values of k give texts of this worker's own.
            auto text_of = [worker](int k) {
                return k % 4 == 0 ? "shared-text-common-" + std::to_string(k % 12)
                                  : "shared-text-own-" + std::to_string(worker) + "-" + std::to_string(k);
            };
            std::vector<std::pair<int, SharedText>> held;
            for (int round = 0; round < 6'000; ++round) {
                // k cycles 0 to 999 six times, so each own text is freed and later made again. It
                // then takes a number that another thread may just have released.
                const int k = round % 1'000;
                held.emplace_back(k, SharedText(text_of(k)));
                // Once 400 are held, every held text is checked against what it was made from. The
                // oldest 300 are then dropped, keeping 100, so checks come every 300 rounds.
                if (held.size() < 400)
                    continue;
                for (const auto& [made_of, text] : held)
                    ASSERT_EQ(text.view(), text_of(made_of));
                held.erase(held.begin(), held.begin() + 300);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(SharedText::distinct_count(), before);
}

// Freeing texts moves others up in the table that finds them: after many are freed in a scattered order, every
// text still held is found again as its one copy, and a freed one is made afresh.
TEST(SharedText, TextsFreedAmongHeldOnesLeaveEveryHeldTextFoundAgain)
{
    const std::size_t before = SharedText::distinct_count();
    auto text_of = [](int k) { return "shared-text-churn-" + std::to_string(k); };
    std::vector<std::optional<SharedText>> texts;
    for (int k = 0; k < 20'000; ++k)
        texts.emplace_back(SharedText(text_of(k)));
    // Multiples of 3 below 20,000 number 6,667 and multiples of 21 number 953. The texts still
    // held are the 5,714 that are multiples of 3 but not of 21.
    for (int k = 0; k < 20'000; ++k)
        if (k % 3 != 0 || k % 7 == 0)
            texts[k].reset();
    for (int k = 0; k < 20'000; ++k) {
        const SharedText again(text_of(k));
        // A held text must resolve to its existing copy, not to a second copy with a fresh
        // identity. A freed one only needs the right characters.
        if (texts[k]) {
            ASSERT_EQ(again.identity(), texts[k]->identity()) << text_of(k);
        }
        ASSERT_EQ(again.view(), text_of(k));
    }
    // Clearing drops the last holders of the remaining texts, so the count returns to where it
    // began.
    texts.clear();
    EXPECT_EQ(SharedText::distinct_count(), before);
}
