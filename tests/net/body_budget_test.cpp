// The budget of body bytes: its shares worked through directly, then through real sockets, where
// loopback addresses other than 127.0.0.1 play remote peers.

#include "net/body_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "net/router.hpp"
#include "net/server.hpp"
#include "net/test_server.hpp"
#include "support/wait_for.hpp"

namespace qm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qm::test::wait_for;
using test::outside_first_loopback;
using test::RawClient;
using test::RawResponse;
using test::SourceAddress;
using test::TestServer;

// ---- The shares ---------------------------------------------------------------------------------

// 1600 bytes: a remote peer holds at most 200, remote peers together 1200, of which big bodies
// 1100; big bodies 1500 in all.
constexpr std::size_t kBudget = 1600;

struct Step {
  int peer;  // 0: not counted as remote
  bool small;
  std::size_t bytes;
  bool taken;
};

struct ShareCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class BodyBudgetShares : public ::testing::TestWithParam<ShareCase> {};

TEST_P(BodyBudgetShares, EachBodyIsHeldToItsShares) {
  BodyBudget budget(kBudget);
  std::vector<std::unique_ptr<BodyBudget::Hold>> holds;
  std::size_t held = 0;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    std::optional<PeerGroup> remote;
    if (step.peer != 0)
      remote = PeerGroup::of(PeerAddress::v4({10, 0, 0, static_cast<std::uint8_t>(step.peer)}, 1));
    holds.push_back(std::make_unique<BodyBudget::Hold>(budget, BodyBudget::Holder{remote, step.small}));
    EXPECT_EQ(holds.back()->grow_to(step.bytes), step.taken) << "step " << i;
    if (step.taken) held += step.bytes;
    EXPECT_EQ(holds.back()->bytes(), step.taken ? step.bytes : 0u) << "step " << i;
    EXPECT_EQ(budget.held(), held) << "step " << i;
  }
  holds.clear();
  EXPECT_EQ(budget.held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BodyBudgetShares,
    ::testing::Values(
        ShareCase{"RemotePeerHoldsAnEighth",
                  {{1, false, 150, true},
                   {1, false, 51, false},
                   {1, true, 51, false},
                   {1, false, 50, true},
                   {2, false, 200, true}}},
        ShareCase{"QuarterKeptForLocalPeers",
                  {{1, false, 200, true},
                   {2, false, 200, true},
                   {3, false, 200, true},
                   {4, false, 200, true},
                   {5, false, 200, true},
                   {6, false, 101, false},
                   {6, false, 100, true},
                   {0, false, 400, true}}},
        ShareCase{"SmallBodiesFindRoomWhileBigOnesHoldTheRest",
                  {{1, false, 200, true},
                   {2, false, 200, true},
                   {3, false, 200, true},
                   {4, false, 200, true},
                   {5, false, 200, true},
                   {6, false, 100, true},
                   {0, false, 401, false},
                   {0, false, 400, true},
                   {7, false, 1, false},
                   {7, true, 60, true},
                   {0, true, 40, true},
                   {8, true, 1, false}}},
        ShareCase{"LocalPeersMayTakeAllButTheSmallReserve",
                  {{0, false, 1500, true}, {0, false, 1, false}, {0, true, 100, true}, {0, true, 1, false}}},
        ShareCase{"NothingPastTheWhole",
                  {{0, true, std::numeric_limits<std::size_t>::max(), false},
                   {1, false, std::numeric_limits<std::size_t>::max(), false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodyBudget, AHoldGrowsByWhatItLacksAndGivesAllBack) {
  BodyBudget budget(kBudget);
  const BodyBudget::Holder peer{PeerGroup::of(PeerAddress::v4({10, 0, 0, 1}, 1)), false};
  {
    BodyBudget::Hold hold(budget, peer);
    EXPECT_TRUE(hold.grow_to(100));
    EXPECT_TRUE(hold.grow_to(200));
    EXPECT_TRUE(hold.grow_to(50));  // never shrinks
    EXPECT_FALSE(hold.grow_to(201));
    EXPECT_EQ(budget.held(), 200u);
    hold.release();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(hold.grow_to(200));
  }
  EXPECT_EQ(budget.held(), 0u);
  BodyBudget::Hold again(budget, peer);
  EXPECT_TRUE(again.grow_to(200)) << "the peer's share was not given back";
}

// ---- Through real sockets -----------------------------------------------------------------------

constexpr std::size_t kSocketBudget = 4 * 1024 * 1024;
constexpr std::size_t kBigBody = 256 * 1024;

Router budget_router() {
  Router r;
  r.post("/save", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  });
  r.post("/v1/input", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(202, std::to_string(req.body.size()));
  });
  return r;
}

ServerOptions budget_options() {
  ServerOptions options;
  options.max_body_bytes = kBigBody;
  options.max_body_bytes_in_flight = kSocketBudget;
  options.counts_as_remote = outside_first_loopback;
  return options;
}

std::string post_head(std::string_view path, std::size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// A body announced at kBigBody of which all but the last byte is sent. True once the server
// holds it whole; false when it answers 503 instead.
bool held_nearly_whole(TestServer& server, RawClient& c) {
  const std::size_t before = server.server().body_bytes_held();
  c.send(post_head("/save", kBigBody) + std::string(kBigBody - 1, 'b'));
  std::optional<RawResponse> answer;
  EXPECT_TRUE(wait_for(
      [&] {
        if (server.server().body_bytes_held() == before + kBigBody) return true;
        answer = c.read_response(false, 1ms);
        return answer.has_value();
      },
      10s));
  if (answer) {
    EXPECT_EQ(answer->status, 503u);
  }
  return !answer;
}

void expect_saves_and_presses_answered(TestServer& server, const std::vector<const char*>& remote_peers) {
  for (int i = 0; i < 3; ++i) {
    RawClient save(server.port());
    save.send(post_head("/save", 200'000) + std::string(200'000, 's'));
    const auto saved = save.read_response();
    ASSERT_TRUE(saved) << "save " << i;
    EXPECT_EQ(saved->status, 200u) << "save " << i;
    EXPECT_EQ(saved->body, "200000");
  }
  const std::string press = R"({"deviceId":"d","buttonId":"b"})";
  for (const char* peer : remote_peers) {
    RawClient c = peer ? RawClient(server.port(), SourceAddress{peer}) : RawClient(server.port());
    c.send(post_head("/v1/input", press.size()) + press);
    const auto pressed = c.read_response();
    ASSERT_TRUE(pressed) << (peer ? peer : "loopback");
    EXPECT_EQ(pressed->status, 202u) << (peer ? peer : "loopback");
  }
}

enum class BodyPace { Trickle, NearlyWhole };

struct PaceCase {
  const char* name;
  BodyPace pace;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class OnePeersSlowBodies : public ::testing::TestWithParam<PaceCase> {};

// Seventeen bodies announced at the largest size from one remote peer, begun with one byte or
// sent but for the last: the peer holds at most its eighth, and loopback saves and another
// peer's presses are answered.
TEST_P(OnePeersSlowBodies, LeaveSavesAndOtherPeersPressesAnswered) {
  TestServer server(budget_router(), budget_options());
  std::vector<std::unique_ptr<RawClient>> attack;
  std::size_t held = 0;
  for (int i = 0; i < 17; ++i) {
    attack.push_back(std::make_unique<RawClient>(server.port(), SourceAddress{"127.0.0.2"}));
    if (GetParam().pace == BodyPace::NearlyWhole) {
      if (held_nearly_whole(server, *attack.back())) ++held;
    } else {
      attack.back()->send(post_head("/save", kBigBody) + "b");
      ASSERT_TRUE(wait_for(
          [&] {
            return server.server().open_connections() == attack.size() &&
                   server.server().connections_waiting_for_head() == 0;
          },
          10s));
    }
  }
  if (GetParam().pace == BodyPace::NearlyWhole) {
    EXPECT_EQ(held, 2u) << "one peer holds an eighth of the budget";
  }
  expect_saves_and_presses_answered(server, {"127.0.0.3"});
}

INSTANTIATE_TEST_SUITE_P(Table, OnePeersSlowBodies,
                         ::testing::Values(PaceCase{"Trickle", BodyPace::Trickle},
                                           PaceCase{"NearlyWhole", BodyPace::NearlyWhole}),
                         [](const auto& info) { return std::string(info.param.name); });

// Six remote peers each hold as much as their share lets them: presses from another remote peer
// and from loopback, and loopback saves, still find room.
TEST(BodyBudgetSockets, SixPeersHoldingTheirSharesLeavePressesAnswered) {
  TestServer server(budget_router(), budget_options());
  std::vector<std::unique_ptr<RawClient>> attack;
  for (const char* peer : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    for (int i = 0; i < 3; ++i) {
      attack.push_back(std::make_unique<RawClient>(server.port(), SourceAddress{peer}));
      held_nearly_whole(server, *attack.back());
    }
  }
  // Remote big bodies stop short of the quarter kept for local peers and of the small reserve.
  EXPECT_EQ(server.server().body_bytes_held(), kSocketBudget - kSocketBudget / 4 - kSocketBudget / 16);
  expect_saves_and_presses_answered(server, {"127.0.0.8", nullptr});
}

}  // namespace
}  // namespace qm::net
