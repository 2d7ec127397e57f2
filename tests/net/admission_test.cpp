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
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/peer_address.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/sse.hpp"
#include "net/test_server.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"

namespace qm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qm::test::wait_for;
using test::outside_first_loopback;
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
  bool same_network;  // one IPv6 /64
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class PeerGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PeerGroups, EachAddressIsOneGroup) {
  const GroupCase& c = GetParam();
  const PeerGroup a = PeerGroup::of(c.a);
  const PeerGroup b = PeerGroup::of(c.b);
  EXPECT_EQ(a == b, c.same);
  if (c.same) {
    EXPECT_EQ(PeerGroupHash{}(a), PeerGroupHash{}(b));
  }
  EXPECT_EQ(a.network().has_value() && a.network() == b.network(), c.same_network);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerGroups,
    ::testing::Values(GroupCase{"V4PortsDiffer", PeerAddress::v4({192, 168, 1, 20}, 1),
                                PeerAddress::v4({192, 168, 1, 20}, 2), true, false},
                      GroupCase{"V4AddressesDiffer", PeerAddress::v4({192, 168, 1, 20}, 1),
                                PeerAddress::v4({192, 168, 1, 21}, 1), false, false},
                      GroupCase{"V6PortsDiffer", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12}, 1),
                                PeerAddress::v6(v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12}, 1).bytes, 9), true,
                                true},
                      // Every host of a /64 forms addresses in it: each is a peer of its own.
                      GroupCase{"V6SameSlash64", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12}, 1),
                                v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x34}, 9), false, true},
                      GroupCase{"V6OtherSlash64", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 1}, 1),
                                v6({0xfe, 0x80, 0, 0, 0, 0, 0, 2}, 1), false, false},
                      // An IPv4 address and an IPv6 address whose first bytes spell it are two hosts.
                      GroupCase{"FamiliesDiffer", PeerAddress::v4({0, 0, 0, 0}, 1),
                                v6({0, 0, 0, 0, 0, 0, 0, 0}, 0), false, false}),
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

// As outside_first_loopback, with 127.0.0.x standing for fd00::x and 127.0.1.x for fd00:0:0:1::x:
// two IPv6 /64s whose hosts loopback can play.
std::optional<PeerAddress> as_ipv6_neighbours(const PeerAddress& peer) {
  if (peer.ip_text() == "127.0.0.1") return std::nullopt;
  std::array<std::uint8_t, 16> bytes{0xfd};
  bytes[7] = peer.bytes[2];
  bytes[15] = peer.bytes[3];
  return PeerAddress::v6(bytes, peer.port);
}

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
};

std::shared_ptr<Gate> make_gate() { return std::make_shared<Gate>(); }

// /ping answers at once; /held answers once the gate opens; /events streams keep-alive frames;
// /large answers with `large_file`; POST /save and POST /v1/input read their bodies.
Router admission_router(std::shared_ptr<Gate> gate, std::filesystem::path large_file = {}) {
  Router r;
  r.get("/ping", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "pong"); });
  r.get("/large", [large_file](Request&) -> asio::awaitable<Response> {
    co_return Response::file_region(large_file, 0, std::filesystem::file_size(large_file),
                                    "application/octet-stream");
  });
  r.post("/save", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  });
  r.post("/v1/input", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(202, std::to_string(req.body.size()));
  });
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
  options.head_wait_grace = 0ms;  // the attack is in place at once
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
  options.head_wait_grace = 0ms;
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

// Whether a new connection from `from` has its /ping answered.
bool ping_answered(std::uint16_t port, const char* from) {
  RawClient c(port, SourceAddress{from});
  c.send(kPing);
  return answered(c);
}

// ---- Slow bodies and slow readers ------------------------------------------------------------

enum class Slowness { Body, Reader, Idle };

// A connection from `from` that the server is busy with and that holds its place for long: a body
// announced and barely begun, or a large answer begun and not read. Returns once the server is at
// that stage (it has read the head; its answer's head has arrived).
std::unique_ptr<RawClient> slow_peer(TestServer& server, const char* from, Slowness slowness,
                                     std::size_t open_before, std::size_t waiting_for_head = 0) {
  if (slowness == Slowness::Body) {
    auto c = std::make_unique<RawClient>(server.port(), SourceAddress{from});
    c->send("POST /save HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nx");
    EXPECT_TRUE(wait_for(
        [&] {
          return server.server().open_connections() == open_before + 1 &&
                 server.server().connections_waiting_for_head() == waiting_for_head;
        },
        10s));
    return c;
  }
  auto c = std::make_unique<RawClient>(server.port(), SourceAddress{from}, 4096);
  c->send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(c->read_until("\r\n\r\n").find("200"), std::string::npos);
  return c;
}

struct SlownessCase {
  const char* name;
  Slowness slowness;
};

void PrintTo(const SlownessCase& c, std::ostream* os) { *os << c.name; }

class SlowPeers : public ::testing::TestWithParam<SlownessCase> {
 protected:
  qm::test::TempFolder folder;
  std::filesystem::path large = folder / "large.bin";
  void SetUp() override {
    { std::ofstream(large).put('x'); }
    std::filesystem::resize_file(large, 64 * 1024 * 1024);  // sparse: the kernel sends zeros
  }
};

// Five remote peers fill the cap with four slow connections each. A newcomer of a peer holding the
// most is refused; a loopback client and a sixth peer each make one of the biggest peer's oldest
// slow connections give way, as many times as they try.
TEST_P(SlowPeers, LeaveALoopbackClientAndANewPeerAnswered) {
  ServerOptions options;
  options.max_connections = 20;
  options.counts_as_remote = outside_first_loopback;
  TestServer server(admission_router(make_gate(), large), options);
  const char* peers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<std::unique_ptr<RawClient>> attack;
  for (int round = 0; round < 4; ++round) {
    for (const char* peer : peers)
      attack.push_back(slow_peer(server, peer, GetParam().slowness, attack.size()));
  }
  ASSERT_EQ(server.server().open_connections(), 20u);

  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.2")) << "a peer holding the most took another's place";

  EXPECT_TRUE(ping_answered(server.port(), "127.0.0.1"));
  EXPECT_TRUE(attack.front()->closed_within(5s)) << "not the oldest of the biggest peer gave way";
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ping_answered(server.port(), "127.0.0.1")) << "loopback try " << i;
    EXPECT_TRUE(ping_answered(server.port(), "127.0.0.7")) << "sixth peer try " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SlowPeers,
                         ::testing::Values(SlownessCase{"SlowBodies", Slowness::Body},
                                           SlownessCase{"SlowReaders", Slowness::Reader}),
                         [](const auto& info) { return std::string(info.param.name); });

// Peers holding two connections each, a peer whose connections are in handlers or streaming, and
// a local peer's slow bodies: none of them gives way, and the newcomer is refused.
TEST(Admission, NewcomerIsRefusedWhenNoPeerHoldsMoreThanItsShareOfSlowConnections) {
  auto gate = make_gate();
  ServerOptions options;
  options.max_connections = 9;
  options.counts_as_remote = outside_first_loopback;
  TestServer server(admission_router(gate), options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const char* peer : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"})
    slow.push_back(slow_peer(server, peer, Slowness::Body, slow.size()));
  for (int i = 0; i < 2; ++i) {
    auto local = std::make_unique<RawClient>(server.port());
    local->send("POST /save HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nx");
    slow.push_back(std::move(local));
  }
  RawClient held(server.port(), SourceAddress{"127.0.0.4"});
  held.send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return gate->entered == 1; }, 10s));
  RawClient stream(server.port(), SourceAddress{"127.0.0.4"});
  stream.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_NE(stream.read_until(": keep-alive").find(": keep-alive"), std::string::npos);
  RawClient held_too(server.port(), SourceAddress{"127.0.0.4"});
  held_too.send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return gate->entered == 2; }, 10s));
  ASSERT_TRUE(wait_for([&] { return server.server().open_connections() == 9; }, 10s));

  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.5"));

  gate->open = true;
  EXPECT_TRUE(answered(held));
  EXPECT_TRUE(answered(held_too));
  EXPECT_NE(stream.read_until(": keep-alive").find(": keep-alive"), std::string::npos);
  for (std::size_t i = 0; i < slow.size(); ++i) {
    slow[i]->send(i < 4 ? std::string(99'999, 'y') : "yz");
    EXPECT_TRUE(answered(*slow[i])) << "slow connection " << i << " gave way";
  }
}

// A peer one connection short of the biggest would hold as many once it took one of its places:
// it is refused, so that peers past their share do not take each other's places in turn. A peer
// holding fewer gets in.
TEST(Admission, PeersPastTheirShareDoNotTakeEachOthersPlaces) {
  ServerOptions options;
  options.max_connections = 7;
  options.counts_as_remote = outside_first_loopback;
  TestServer server(admission_router(make_gate()), options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const char* peer :
       {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3", "127.0.0.2"})
    slow.push_back(slow_peer(server, peer, Slowness::Body, slow.size()));

  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.3"))
      << "a place changed hands between two peers past their share";

  EXPECT_TRUE(ping_answered(server.port(), "127.0.0.4"));
  EXPECT_TRUE(slow.front()->closed_within(5s)) << "the biggest peer's oldest slow body did not give way";
}

struct GraceCase {
  const char* name;
  std::chrono::milliseconds grace;
  bool replaced;
};

void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }

class HeadWaitGrace : public ::testing::TestWithParam<GraceCase> {};

// Connections that have just been accepted and are still sending their first head never make
// room: a newcomer is refused instead, and a flood of reconnections cannot take them.
TEST_P(HeadWaitGrace, FreshConnectionsKeepTheirPlace) {
  ServerOptions options;
  options.max_connections = 2;
  options.head_wait_grace = GetParam().grace;
  TestServer server(admission_router(make_gate()), options);
  RawClient first(server.port());
  first.send("G");
  RawClient second(server.port());
  second.send("G");
  ASSERT_TRUE(wait_for([&] { return server.server().connections_waiting_for_head() == 2; }, 10s));

  RawClient newcomer(server.port());
  newcomer.send(kPing);
  EXPECT_EQ(answered(newcomer), GetParam().replaced);
  first.send(std::string(kPing).substr(1));
  EXPECT_EQ(!answered(first), GetParam().replaced);
  second.send(std::string(kPing).substr(1));
  EXPECT_TRUE(answered(second));
}

INSTANTIATE_TEST_SUITE_P(Table, HeadWaitGrace,
                         ::testing::Values(GraceCase{"WithinTheGrace", 1h, false},
                                           GraceCase{"PastTheGrace", 0ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- IPv6 neighbours -------------------------------------------------------------------------

// One IPv6 host holding its 64 connections leaves the other hosts of its /64 their own.
TEST(Admission, OneIpv6HostLeavesItsNeighboursAnswered) {
  ServerOptions options;
  options.max_connections = 1000;
  options.counts_as_remote = as_ipv6_neighbours;
  TestServer server(admission_router(make_gate()), options);
  std::vector<std::unique_ptr<RawClient>> held;
  ASSERT_EQ(hold_answered(held, server.port(), "127.0.0.2", 64), 64u);
  RawClient past(server.port(), SourceAddress{"127.0.0.2"});
  EXPECT_TRUE(past.closed_within(5s));

  for (const char* neighbour : {"127.0.0.3", "127.0.0.4"}) {
    EXPECT_TRUE(ping_answered(server.port(), neighbour)) << neighbour;
  }
}

class Ipv6Slash64Share : public ::testing::TestWithParam<SlownessCase> {};

// A /64 holds at most half of the cap. A host that has taken it all (idle connections or slow
// bodies) makes room for a neighbour inside the /64, never outside it; its own newcomer is refused.
TEST_P(Ipv6Slash64Share, OneHostMakesRoomForItsNeighbours) {
  ServerOptions options;
  options.max_connections = 20;
  options.counts_as_remote = as_ipv6_neighbours;
  options.head_wait_grace = 0ms;
  TestServer server(admission_router(make_gate()), options);
  RawClient other_network(server.port(), SourceAddress{"127.0.1.2"});
  other_network.send("G");
  ASSERT_TRUE(wait_for([&] { return server.server().connections_waiting_for_head() == 1; }, 10s));
  std::vector<std::unique_ptr<RawClient>> host;
  if (GetParam().slowness == Slowness::Idle) {
    ASSERT_EQ(hold_answered(host, server.port(), "127.0.0.2", 10), 10u);
  } else {
    for (std::size_t i = 0; i < 10; ++i)
      host.push_back(slow_peer(server, "127.0.0.2", GetParam().slowness, i + 1, 1));
  }
  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.2")) << "the host took more than its /64's share";

  EXPECT_TRUE(ping_answered(server.port(), "127.0.0.3"));
  EXPECT_TRUE(host.front()->closed_within(5s));
  other_network.send(std::string(kPing).substr(1));
  EXPECT_TRUE(answered(other_network)) << "a connection outside the /64 gave way";
}

INSTANTIATE_TEST_SUITE_P(Table, Ipv6Slash64Share,
                         ::testing::Values(SlownessCase{"IdleConnections", Slowness::Idle},
                                           SlownessCase{"SlowBodies", Slowness::Body}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::net
