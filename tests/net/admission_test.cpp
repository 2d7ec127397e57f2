// Which connections the server takes, through real sockets on loopback: a share per remote peer,
// and at the cap the connection that has waited longest for a request head makes room, never one
// being served or streaming. Loopback addresses other than 127.0.0.1 play the remote peers.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/peer_address.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/sse.hpp"
#include "net/test_server.hpp"
#include "support/wait_for.hpp"

namespace qm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qm::test::wait_for;
using test::RawClient;
using test::SourceAddress;
using test::TestServer;

constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";

// ---- Peer groups --------------------------------------------------------------------------------

PeerAddress v6(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(head.begin(), head.end(), bytes.begin());
  bytes[15] = last;
  return PeerAddress::v6(bytes, 40000);
}

struct GroupCase {
  const char* name;
  PeerAddress a;
  PeerAddress b;
  bool same;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class PeerGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PeerGroups, OneHostIsOneGroup) {
  const GroupCase& c = GetParam();
  EXPECT_EQ(PeerGroup::of(c.a) == PeerGroup::of(c.b), c.same);
  if (c.same) {
    EXPECT_EQ(PeerGroupHash{}(PeerGroup::of(c.a)), PeerGroupHash{}(PeerGroup::of(c.b)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerGroups,
    ::testing::Values(GroupCase{"V4PortsDiffer", PeerAddress::v4({192, 168, 1, 20}, 1),
                                PeerAddress::v4({192, 168, 1, 20}, 2), true},
                      GroupCase{"V4AddressesDiffer", PeerAddress::v4({192, 168, 1, 20}, 1),
                                PeerAddress::v4({192, 168, 1, 21}, 1), false},
                      GroupCase{"V6SameSlash64", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12}, 1),
                                v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x34}, 9), true},
                      GroupCase{"V6OtherSlash64", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 1}, 1),
                                v6({0xfe, 0x80, 0, 0, 0, 0, 0, 2}, 1), false},
                      // An IPv4 address and an IPv6 address whose first bytes spell it are two hosts.
                      GroupCase{"FamiliesDiffer", PeerAddress::v4({0, 0, 0, 0}, 1),
                                v6({0, 0, 0, 0, 0, 0, 0, 0}, 0), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoopbackCase {
  const char* name;
  PeerAddress peer;
  bool loopback;
};

void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class LoopbackPeers : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackPeers, AreTheLoopbackNetworks) {
  EXPECT_EQ(GetParam().peer.is_loopback(), GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoopbackPeers,
    ::testing::Values(LoopbackCase{"V4First", PeerAddress::v4({127, 0, 0, 1}, 1), true},
                      LoopbackCase{"V4Anywhere", PeerAddress::v4({127, 9, 8, 7}, 1), true},
                      LoopbackCase{"V4Lan", PeerAddress::v4({192, 168, 0, 5}, 1), false},
                      LoopbackCase{"V6One", v6({}, 1), true}, LoopbackCase{"V6Two", v6({}, 2), false},
                      LoopbackCase{"V6LinkLocal", v6({0xfe, 0x80}, 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Admission through real sockets --------------------------------------------------------------

// Only 127.0.0.1 is local; every other loopback address stands for a host on the LAN.
bool outside_first_loopback(const PeerAddress& peer) { return peer.ip_text() != "127.0.0.1"; }

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
};

std::shared_ptr<Gate> make_gate() { return std::make_shared<Gate>(); }

// /ping answers at once; /held answers once the gate opens; /events streams keep-alive frames.
Router admission_router(std::shared_ptr<Gate> gate) {
  Router r;
  r.get("/ping", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "pong"); });
  r.get("/held", [gate](Request&) -> asio::awaitable<Response> {
    ++gate->entered;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!gate->open) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Response::text(200, "released");
  });
  r.get("/events", [](Request&) -> asio::awaitable<Response> {
    co_return event_stream_response(
        [](std::chrono::steady_clock::time_point deadline) -> asio::awaitable<SseNext> {
          asio::steady_timer wait(co_await asio::this_coro::executor, deadline);
          co_await wait.async_wait(asio::use_awaitable);
          co_return SseNext::timeout();
        },
        20ms);
  });
  return r;
}

// A connection that had one request answered and has sent one byte of the next: it waits for a
// request head, mid-head, and the server has surely read that byte with the request before it.
std::unique_ptr<RawClient> slow_head(std::uint16_t port, const char* from) {
  auto c = std::make_unique<RawClient>(port, SourceAddress{from});
  c->send(std::string(kPing) + "G");
  return c;
}

bool answered(RawClient& c, std::chrono::milliseconds deadline = 5s) {
  const auto answer = c.read_response(false, deadline);
  return answer && answer->status == 200;
}

// Opens `count` connections from `from` and keeps in `held` those whose request was answered.
std::size_t hold_answered(std::vector<std::unique_ptr<RawClient>>& held, std::uint16_t port, const char* from,
                          std::size_t count) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto c = std::make_unique<RawClient>(port, SourceAddress{from});
    c->send(kPing);
    if (!answered(*c)) continue;
    held.push_back(std::move(c));
    ++kept;
  }
  return kept;
}

struct AttackCase {
  const char* name;
  std::size_t cap;  // the listener's connection cap
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

class SlowHeadAttack : public ::testing::TestWithParam<AttackCase> {};

// 100 connections of one remote peer, each mid-head, are all in place before a local client
// tries: with a cap above the peer's share, that share leaves room; with a cap below it, the
// local client replaces the longest waiting of them.
TEST_P(SlowHeadAttack, LeavesALoopbackClientAnswered) {
  ServerOptions options;
  options.max_connections = GetParam().cap;
  options.counts_as_remote = outside_first_loopback;
  TestServer server(admission_router(make_gate()), options);

  constexpr std::size_t kAttackers = 100;
  std::vector<std::unique_ptr<RawClient>> attack;
  std::size_t in_place = 0;
  for (std::size_t i = 0; i < kAttackers; ++i) {
    attack.push_back(slow_head(server.port(), "127.0.0.2"));
    // Answered and now mid-head, or turned away: either way the server is done with it for now.
    if (answered(*attack.back())) ++in_place;
  }
  ASSERT_GE(in_place, std::min<std::size_t>(GetParam().cap, 64));

  // The acceptance wording: answered within 2 s in at least 9 of 10 tries.
  int answers = 0;
  for (int i = 0; i < 10; ++i) {
    RawClient local(server.port());
    local.send(kPing);
    if (answered(local, 2s)) ++answers;
  }
  EXPECT_GE(answers, 9);
}

INSTANTIATE_TEST_SUITE_P(Table, SlowHeadAttack,
                         ::testing::Values(AttackCase{"CapAboveThePeersShare", 100},
                                           AttackCase{"CapBelowThePeersShare", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// A remote peer holds at most 64 connections; the 65th is closed at once while another peer is
// still taken, and a place it gives up can be taken again.
TEST(Admission, RemotePeerPastItsShareIsClosedAtOnce) {
  ServerOptions options;
  options.counts_as_remote = outside_first_loopback;
  options.max_connections = 1000;
  TestServer server(admission_router(make_gate()), options);
  std::vector<std::unique_ptr<RawClient>> held;
  ASSERT_EQ(hold_answered(held, server.port(), "127.0.0.2", 64), 64u);
  RawClient past(server.port(), SourceAddress{"127.0.0.2"});
  EXPECT_TRUE(past.closed_within(5s));

  RawClient other(server.port(), SourceAddress{"127.0.0.3"});
  other.send(kPing);
  EXPECT_TRUE(answered(other));

  held.front().reset();
  ASSERT_TRUE(wait_for([&] { return server.server().open_connections() == 64; }, 10s));
  RawClient again(server.port(), SourceAddress{"127.0.0.2"});
  again.send(kPing);
  EXPECT_TRUE(answered(again));
}

// Without the seam every loopback address is local, and none is held to a share.
TEST(Admission, LoopbackPeersAreNotCounted) {
  ServerOptions options;
  options.max_connections = 1000;
  TestServer server(admission_router(make_gate()), options);
  std::vector<std::unique_ptr<RawClient>> held;
  EXPECT_EQ(hold_answered(held, server.port(), "127.0.0.2", 80), 80u);
}

// At the cap each newcomer replaces the connection that has waited longest for a request head,
// from whichever address; the older connection inside a handler and the older stream stay.
TEST(Admission, CapReplacesTheLongestWaitingForAHeadNeverOneBeingServed) {
  auto gate = make_gate();
  ServerOptions options;
  options.max_connections = 5;
  options.counts_as_remote = outside_first_loopback;
  TestServer server(admission_router(gate), options);

  RawClient stream(server.port());
  stream.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_NE(stream.read_until(": keep-alive").find(": keep-alive"), std::string::npos);
  RawClient held(server.port(), SourceAddress{"127.0.0.4"});
  held.send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return gate->entered == 1; }, 10s));
  // Each waits from the end of its answer; the next comes only once the server counts it waiting.
  auto waiting = [&](std::size_t n) {
    return wait_for([&] { return server.server().connections_waiting_for_head() == n; }, 10s);
  };
  auto a1 = slow_head(server.port(), "127.0.0.2");
  ASSERT_TRUE(answered(*a1));
  ASSERT_TRUE(waiting(1));
  auto b1 = slow_head(server.port(), "127.0.0.3");
  ASSERT_TRUE(answered(*b1));
  ASSERT_TRUE(waiting(2));
  // Never completed a head: it has waited since its accept, which came after b1's answer.
  RawClient a2(server.port(), SourceAddress{"127.0.0.2"});
  a2.send("G");
  ASSERT_TRUE(waiting(3));
  ASSERT_EQ(server.server().open_connections(), 5u);

  RawClient n1(server.port());
  EXPECT_TRUE(a1->closed_within(5s));
  n1.send(kPing);
  EXPECT_TRUE(answered(n1));
  ASSERT_TRUE(waiting(3));

  RawClient n2(server.port(), SourceAddress{"127.0.0.5"});
  EXPECT_TRUE(b1->closed_within(5s));
  n2.send(kPing);
  EXPECT_TRUE(answered(n2));
  ASSERT_TRUE(waiting(3));

  RawClient n3(server.port(), SourceAddress{"127.0.0.6"});
  EXPECT_TRUE(a2.closed_within(5s));
  n3.send(kPing);
  EXPECT_TRUE(answered(n3));

  gate->open = true;
  const auto released = held.read_response();
  ASSERT_TRUE(released) << "the connection inside its handler was replaced";
  EXPECT_EQ(released->body, "released");
  EXPECT_NE(stream.read_until(": keep-alive").find(": keep-alive"), std::string::npos)
      << "the stream was replaced";
}

}  // namespace
}  // namespace qm::net
