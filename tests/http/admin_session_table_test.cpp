#include "http/admin_session_table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "support/run_coroutine.hpp"

namespace qm::http {
namespace {

using namespace std::chrono_literals;
using qm::test::run_coroutine;
using TimePoint = AdminSessionTable::TimePoint;

const TimePoint kStart = std::chrono::steady_clock::time_point{} + 1000h;

void insert(AdminSessionTable& table, std::string id, TimePoint now, std::chrono::seconds lifetime = 1800s) {
  run_coroutine([](AdminSessionTable& t, std::string id, TimePoint at,
                   std::chrono::seconds life) -> boost::asio::awaitable<bool> {
    std::string csrf = "csrf-" + id;
    const TimePoint expiry = at + life;
    co_await t.insert(id, csrf, expiry, at);
    co_return true;
  }(table, std::move(id), now, lifetime));
}

std::optional<std::string> find(AdminSessionTable& table, std::string_view id, TimePoint now) {
  return run_coroutine(table.find(id, now));
}

std::size_t held(AdminSessionTable& table) { return run_coroutine(table.size()); }

TEST(AdminSessionTableTest, FullTableEvictsTheSessionThatExpiresFirst) {
  AdminSessionTable table(3);
  insert(table, "a", kStart);
  insert(table, "b", kStart + 1s);
  insert(table, "c", kStart + 2s);
  insert(table, "d", kStart + 3s);
  EXPECT_EQ(held(table), 3u);
  EXPECT_FALSE(find(table, "a", kStart + 3s)) << "the oldest made room";
  EXPECT_EQ(find(table, "b", kStart + 3s), "csrf-b");
  EXPECT_EQ(find(table, "d", kStart + 3s), "csrf-d");
}

TEST(AdminSessionTableTest, InsertDropsExpiredSessionsBeforeEvictingALiveOne) {
  AdminSessionTable table(3);
  insert(table, "short", kStart, 10s);
  insert(table, "b", kStart);
  insert(table, "c", kStart);
  // "short" has expired by now: it goes, and both live sessions stay.
  insert(table, "d", kStart + 10s);
  EXPECT_EQ(held(table), 3u);
  EXPECT_EQ(find(table, "b", kStart + 10s), "csrf-b");
  EXPECT_EQ(find(table, "c", kStart + 10s), "csrf-c");
  EXPECT_FALSE(find(table, "short", kStart + 10s));
}

TEST(AdminSessionTableTest, ReinsertingAnIdReplacesItsEntryAndItsPlaceInLine) {
  AdminSessionTable table(2);
  insert(table, "a", kStart);
  insert(table, "b", kStart + 1s);
  insert(table, "a", kStart + 2s);  // now the newest
  EXPECT_EQ(held(table), 2u);
  insert(table, "c", kStart + 3s);
  EXPECT_FALSE(find(table, "b", kStart + 3s)) << "b had become the oldest";
  EXPECT_EQ(find(table, "a", kStart + 3s), "csrf-a");
}

TEST(AdminSessionTableTest, LookupsPurgeAtTheExpiryInstantAndEraseTouchesOnlyItsId) {
  AdminSessionTable table;
  insert(table, "a", kStart);
  insert(table, "b", kStart + 5s);
  EXPECT_EQ(find(table, "a", kStart + 1799s), "csrf-a");
  EXPECT_FALSE(run_coroutine(table.csrf_matches("a", "csrf-a", kStart + 1800s))) << "expired at its expiry";
  EXPECT_EQ(held(table), 1u);
  EXPECT_TRUE(run_coroutine(table.csrf_matches("b", "csrf-b", kStart + 1800s)));
  EXPECT_FALSE(run_coroutine(table.csrf_matches("b", "csrf-x", kStart + 1800s)));
  EXPECT_FALSE(run_coroutine(table.csrf_matches("b", "csrf-bb", kStart + 1800s)));
  run_coroutine([](AdminSessionTable& t) -> boost::asio::awaitable<bool> {
    co_await t.erase("unknown");
    co_await t.erase("b");
    co_return true;
  }(table));
  EXPECT_EQ(held(table), 0u);
}

}  // namespace
}  // namespace qm::http
