// The budget of body bytes: its shares and what a body's buffer is charged, worked through
// directly, then through real sockets, where loopback addresses other than 127.0.0.1 play remote
// peers: bodies cut every way give their bytes back, 100 Continue asks the budget, and one host's
// big chunked bodies fit its share.

#include "net/body_budget.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/body_limit.hpp"
#include "net/budgeted_body.hpp"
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

// Counted in KiB so that chunked bodies can pass the 64 KiB of a small body: 1600 KiB in all, a
// remote address or /64 holds at most 200, remote peers together 1200, of which big bodies 1100;
// big bodies 1500 in all.
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kBudget = 1600 * kKiB;

constexpr int kLocal = 0;
// 1 to 99: IPv4 10.0.0.n. 100 to 199: IPv6 addresses of one /64; 200 to 299: of another.
std::optional<PeerGroup> peer_group(int peer) {
  if (peer == kLocal) return std::nullopt;
  if (peer < 100) return PeerGroup::of(PeerAddress::v4({10, 0, 0, static_cast<std::uint8_t>(peer)}, 1));
  std::array<std::uint8_t, 16> address{0x20, 0x01, 0x0d, 0xb8,
                                       0,    0,    0,    static_cast<std::uint8_t>(peer / 100)};
  address[15] = static_cast<std::uint8_t>(peer % 100);
  address[9] = 0x5a;  // interface ids that differ beyond their last byte too
  return PeerGroup::of(PeerAddress::v6(address, 1));
}

constexpr std::optional<std::uint64_t> kChunked = std::nullopt;
constexpr std::optional<std::uint64_t> kBig = 2048 * kKiB;
constexpr std::optional<std::uint64_t> kSmall = 1 * kKiB;

// Grows hold `hold` (made on its first step, for `peer` and `announced`) to `kib` KiB.
struct Step {
  int hold;
  int peer;
  std::optional<std::uint64_t> announced;
  std::size_t kib;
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
  std::map<int, std::unique_ptr<BodyBudget::Hold>> holds;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    auto& hold = holds[step.hold];
    if (!hold)
      hold = std::make_unique<BodyBudget::Hold>(budget,
                                                BodyBudget::Holder{peer_group(step.peer), step.announced});
    const std::size_t before = hold->bytes();
    EXPECT_EQ(hold->grow_to(step.kib * kKiB), step.taken) << "step " << i;
    EXPECT_EQ(hold->bytes(), step.taken ? step.kib * kKiB : before) << "step " << i;
    std::size_t held = 0;
    for (const auto& [index, h] : holds) held += h->bytes();
    EXPECT_EQ(budget.held(), held) << "step " << i;
  }
  holds.clear();
  EXPECT_EQ(budget.held(), 0u);
  // Everything given back: the whole budget is there again.
  BodyBudget::Hold all(budget, {std::nullopt, kBig});
  EXPECT_TRUE(all.grow_to(kBudget - kBudget / 16));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BodyBudgetShares,
    ::testing::Values(ShareCase{"RemoteAddressHoldsAnEighth",
                                {{0, 1, kBig, 150, true},
                                 {1, 1, kBig, 51, false},
                                 {2, 1, kSmall, 51, false},
                                 {1, 1, kBig, 50, true},
                                 {3, 2, kBig, 200, true}}},
                      ShareCase{"QuarterKeptForLocalPeers",
                                {{0, 1, kBig, 200, true},
                                 {1, 2, kBig, 200, true},
                                 {2, 3, kBig, 200, true},
                                 {3, 4, kBig, 200, true},
                                 {4, 5, kBig, 200, true},
                                 {5, 6, kBig, 101, false},
                                 {5, 6, kBig, 100, true},
                                 {6, kLocal, kBig, 400, true}}},
                      ShareCase{"SmallBodiesFindRoomWhileBigOnesHoldTheRest",
                                {{0, 1, kBig, 200, true},
                                 {1, 2, kBig, 200, true},
                                 {2, 3, kBig, 200, true},
                                 {3, 4, kBig, 200, true},
                                 {4, 5, kBig, 200, true},
                                 {5, 6, kBig, 100, true},
                                 {6, kLocal, kBig, 401, false},
                                 {6, kLocal, kBig, 400, true},
                                 {7, 7, kBig, 1, false},
                                 {8, 7, kSmall, 60, true},
                                 {9, kLocal, kSmall, 40, true},
                                 {10, 8, kSmall, 1, false}}},
                      // Loopback peers have no eighth: they may take all but the small reserve.
                      ShareCase{"LocalPeersMayTakeAllButTheSmallReserve",
                                {{0, kLocal, kBig, 1500, true},
                                 {1, kLocal, kBig, 1, false},
                                 {2, kLocal, kSmall, 100, true},
                                 {3, kLocal, kSmall, 1, false}}},
                      ShareCase{"ChunkedBodyIsSmallUpTo64KiBAndThenMovesToTheGeneralShare",
                                {{0, 1, kBig, 200, true},
                                 {1, 2, kBig, 200, true},
                                 {2, 3, kBig, 200, true},
                                 {3, 4, kBig, 200, true},
                                 {4, 5, kBig, 200, true},
                                 {5, 6, kChunked, 64, true},
                                 {5, 6, kChunked, 100, true},  // moved: remote big bodies now hold 1100
                                 {6, 7, kChunked, 64, true},   // small, within the sixteenth
                                 {6, 7, kChunked, 65, false},  // the general share is full
                                 {7, 8, kSmall, 36, true},     // remote peers hold their 1200
                                 {8, 9, kSmall, 1, false}}},
                      ShareCase{
                          "ChunkedBodyMovingToTheGeneralShareNeedsRoomThere",
                          {{0, kLocal, kSmall, 64, true},
                           {1, kLocal, kChunked, 36, true},
                           {2, kLocal, kBig, 1400, true},
                           {1, kLocal, kChunked, 136, false},  // 1400 + 136 would pass the 1500 of big bodies
                           {1, kLocal, kChunked, 100, true}}},
                      ShareCase{"OneIPv6SlashSixtyFourHoldsAnEighthAsAWhole",
                                {{0, 101, kBig, 100, true},
                                 {1, 102, kBig, 60, true},
                                 {2, 103, kChunked, 40, true},
                                 {3, 104, kSmall, 1, false},
                                 {2, 103, kChunked, 41, false},
                                 {4, 201, kBig, 200, true},
                                 {5, 1, kBig, 200, true}}},
                      ShareCase{"NothingPastTheWhole",
                                {{0, kLocal, kSmall, std::numeric_limits<std::size_t>::max() / kKiB, false},
                                 {1, 1, kBig, std::numeric_limits<std::size_t>::max() / kKiB, false},
                                 {2, 1, kChunked, std::numeric_limits<std::size_t>::max() / kKiB, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodyBudget, AHoldGrowsByWhatItLacksAndGivesAllBack) {
  BodyBudget budget(kBudget);
  const BodyBudget::Holder peer{peer_group(1), kBig};
  {
    BodyBudget::Hold hold(budget, peer);
    EXPECT_TRUE(hold.grow_to(100 * kKiB));
    EXPECT_TRUE(hold.grow_to(200 * kKiB));
    EXPECT_TRUE(hold.grow_to(50 * kKiB));  // never shrinks
    EXPECT_FALSE(hold.grow_to(200 * kKiB + 1));
    EXPECT_EQ(budget.held(), 200 * kKiB);
    hold.release();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(hold.grow_to(200 * kKiB));
  }
  EXPECT_EQ(budget.held(), 0u);
  BodyBudget::Hold again(budget, peer);
  EXPECT_TRUE(again.grow_to(200 * kKiB)) << "the peer's share was not given back";
}

// A chunked body that moved to the general share gives back what it took there.
TEST(BodyBudget, ChunkedBodyThatMovedGivesBackItsGeneralShare) {
  BodyBudget budget(kBudget);
  {
    BodyBudget::Hold chunked(budget, {peer_group(101), kChunked});
    ASSERT_TRUE(chunked.grow_to(64 * kKiB));
    EXPECT_TRUE(chunked.small());
    ASSERT_TRUE(chunked.grow_to(64 * kKiB + 1));
    EXPECT_FALSE(chunked.small());
  }
  EXPECT_EQ(budget.held(), 0u);
  BodyBudget::Hold local(budget, {std::nullopt, kBig});
  EXPECT_TRUE(local.grow_to(1500 * kKiB));
  BodyBudget::Hold same_network(budget, {peer_group(102), kSmall});
  EXPECT_TRUE(same_network.grow_to(100 * kKiB));
}

struct FitCase {
  const char* name;
  int peer;
  std::optional<std::uint64_t> announced;
  std::size_t kib;
  bool fits;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class BodyBudgetFits : public ::testing::TestWithParam<FitCase> {};

// Address 1 and address 101 of a /64 hold 150 KiB each: what a new body of theirs could take now.
// Asking takes nothing.
TEST_P(BodyBudgetFits, AsksWithoutTaking) {
  BodyBudget budget(kBudget);
  BodyBudget::Hold v4(budget, {peer_group(1), kBig});
  BodyBudget::Hold v6(budget, {peer_group(101), kBig});
  ASSERT_TRUE(v4.grow_to(150 * kKiB));
  ASSERT_TRUE(v6.grow_to(150 * kKiB));
  const FitCase& c = GetParam();
  EXPECT_EQ(budget.fits({peer_group(c.peer), c.announced}, c.kib * kKiB), c.fits);
  EXPECT_EQ(budget.held(), 300 * kKiB);
}

INSTANTIATE_TEST_SUITE_P(Table, BodyBudgetFits,
                         ::testing::Values(FitCase{"WithinTheAddressesEighth", 1, kBig, 50, true},
                                           FitCase{"PastTheAddressesEighth", 1, kBig, 51, false},
                                           FitCase{"AnotherAddress", 2, kBig, 200, true},
                                           FitCase{"PastTheEighthOfItsSlashSixtyFour", 102, kBig, 51, false},
                                           FitCase{"AnotherSlashSixtyFour", 201, kBig, 200, true},
                                           FitCase{"LocalPastAnEighth", kLocal, kBig, 1000, true},
                                           FitCase{"LocalPastTheGeneralShare", kLocal, kBig, 1201, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What a body's buffer is charged -------------------------------------------------------------

struct GrowthCase {
  const char* name;
  std::optional<std::uint64_t> announced;  // none: chunked
  std::size_t body;
  std::size_t piece;  // bytes handed to the body at a time
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class BudgetedBodyGrowth : public ::testing::TestWithParam<GrowthCase> {};

constexpr std::size_t kBodyCap = 2 * 1024 * 1024;

// Fed a body piece by piece, the buffer is charged exactly what it holds, never past the body's
// cap or its announced length nor much past what arrived, and a chunked body counts as small
// exactly while at most 64 KiB arrived.
TEST_P(BudgetedBodyGrowth, ChargesWhatTheBufferHolds) {
  const GrowthCase& c = GetParam();
  BodyBudget budget(64 * 1024 * 1024);
  BodyBudget::Hold hold(budget, {std::nullopt, c.announced});
  boost::beast::http::request_header<> header;
  BudgetedBody::value_type body;
  body.hold = &hold;
  body.limit = kBodyCap;
  BudgetedBody::reader reader(header, body);
  boost::system::error_code ec;
  reader.init(c.announced ? boost::optional<std::uint64_t>(*c.announced) : boost::none, ec);
  ASSERT_FALSE(ec);
  const std::string piece(c.piece, 'p');
  std::size_t arrived = 0;
  std::size_t growths = 0;
  while (arrived < c.body) {
    const std::size_t n = std::min(c.piece, c.body - arrived);
    const std::size_t before = hold.bytes();
    ASSERT_EQ(reader.put(boost::asio::buffer(piece.data(), n), ec), n);
    ASSERT_FALSE(ec);
    arrived += n;
    if (hold.bytes() != before) ++growths;
    ASSERT_EQ(hold.bytes(), body.bytes.capacity()) << "after " << arrived;
    ASSERT_GE(hold.bytes(), arrived);
    ASSERT_LE(hold.bytes(), std::min<std::uint64_t>(c.announced.value_or(kBodyCap), kBodyCap));
    ASSERT_LE(hold.bytes(), arrived + std::max(arrived / 2, BudgetedBody::kGrowthStep))
        << "after " << arrived;
    if (!c.announced) {
      ASSERT_EQ(hold.small(), arrived <= kSmallBodyBytes) << "after " << arrived;
    }
  }
  EXPECT_EQ(body.bytes.size(), c.body);
  EXPECT_EQ(budget.held(), hold.bytes());
  // A whole-cap body is copied a few times, not once per piece.
  EXPECT_LE(growths, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BudgetedBodyGrowth,
    ::testing::Values(GrowthCase{"ChunkedPress", kChunked, 300, 300},
                      GrowthCase{"ChunkedAtTheSmallSize", kChunked, kSmallBodyBytes, 10'000},
                      GrowthCase{"ChunkedJustPastTheSmallSize", kChunked, kSmallBodyBytes + 1, 10'000},
                      GrowthCase{"ChunkedOneMiB", kChunked, 1024 * 1024, 10'000},
                      GrowthCase{"ChunkedOneMiBAndABit", kChunked, 1024 * 1024 + 1, 16 * 1024},
                      GrowthCase{"ChunkedAtTheCap", kChunked, kBodyCap, 16 * 1024},
                      GrowthCase{"ChunkedAtTheCapInOddPieces", kChunked, kBodyCap, 7'777},
                      GrowthCase{"AnnouncedAtTheCap", kBodyCap, kBodyCap, 16 * 1024},
                      GrowthCase{"AnnouncedSmall", 5000, 5000, 1000},
                      GrowthCase{"AnnouncedOneMiBAndABit", 1024 * 1024 + 1, 1024 * 1024 + 1, 10'000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Through real sockets -----------------------------------------------------------------------

// Bodies are capped at 256 KiB; the route /limited takes at most 100 KiB.
constexpr std::size_t kSocketBudget = 4 * 1024 * 1024;
constexpr std::size_t kBigBody = 256 * 1024;
constexpr std::size_t kRouteLimit = 100 * 1024;

// Answers with the size of the body, or 413 past the route's limit or the server's cap.
asio::awaitable<Response> body_size(Request& req) {
  Extracted<std::string_view> body = read_body(req);
  if (!body) co_return std::move(body).rejection();
  co_return Response::text(200, std::to_string(body->size()));
}

Router budget_router() {
  Router limited;
  limited.post("/limited", body_size);
  limited.layer(body_limit_layer(kRouteLimit));
  Router r = Router::around(std::move(limited));
  r.post("/save", body_size);
  r.post("/v1/input", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(202, std::to_string(req.body.size()));
  });
  return r;
}

ServerOptions budget_options(std::size_t budget = kSocketBudget) {
  ServerOptions options;
  options.max_body_bytes = kBigBody;
  options.max_body_bytes_in_flight = budget;
  options.counts_as_remote = outside_first_loopback;
  return options;
}

// A request head, with Content-Length `length` or, without one, chunked.
std::string body_head(std::string_view path, std::optional<std::size_t> length,
                      bool expect_continue = false) {
  std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
  if (expect_continue) head += "Expect: 100-continue\r\n";
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n\r\n"
                 : std::string("Transfer-Encoding: chunked\r\n\r\n");
  return head;
}

// A body announced at kBigBody of which all but the last byte is sent. True once the server
// holds it whole; false when it answers 503 instead.
bool held_nearly_whole(TestServer& server, RawClient& c) {
  const std::size_t before = server.server().body_bytes_held();
  c.send(body_head("/save", kBigBody) + std::string(kBigBody - 1, 'b'));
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
    save.send(body_head("/save", 200'000) + std::string(200'000, 's'));
    const auto saved = save.read_response();
    ASSERT_TRUE(saved) << "save " << i;
    EXPECT_EQ(saved->status, 200u) << "save " << i;
    EXPECT_EQ(saved->body, "200000");
  }
  const std::string press = R"({"deviceId":"d","buttonId":"b"})";
  for (const char* peer : remote_peers) {
    RawClient c = peer ? RawClient(server.port(), SourceAddress{peer}) : RawClient(server.port());
    c.send(body_head("/v1/input", press.size()) + press);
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
      attack.back()->send(body_head("/save", kBigBody) + "b");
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

// ---- Every body gives its share back ------------------------------------------------------------

// 1 MiB in all: a remote address holds at most 128 KiB.
constexpr std::size_t kCutBudget = 1024 * 1024;
constexpr auto kPatience = 10s;

// `n` body bytes as sent: plain, or in chunks of `piece` bytes without the last chunk.
std::string body_bytes(bool chunked, std::size_t n, std::size_t piece = 10'000) {
  return chunked ? test::chunks(n, piece) : std::string(n, 'b');
}

std::string body_end(bool chunked) { return chunked ? "0\r\n\r\n" : ""; }

enum class Cut { Fin, Rst, Timeout, Refused503, TooLarge413 };

struct CutCase {
  const char* name;
  Cut cut;
  bool chunked;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class BodyCut : public ::testing::TestWithParam<CutCase> {};

// A body is charged, then cut: by the peer (FIN, RST), by the read deadline, by its share (503) or
// by a body limit (413). Its charge comes back, for an answered body before the answer arrives
// (the linger after it holds nothing), and its peer's share with it.
TEST_P(BodyCut, GivesTheBudgetBack) {
  const CutCase& c = GetParam();
  ServerOptions options = budget_options(kCutBudget);
  if (c.cut == Cut::Timeout) options.io_timeout = 1s;
  TestServer server(budget_router(), options);
  Server& s = server.server();

  // 413 comes from a local peer, which has no eighth to run into first.
  const bool remote = c.cut != Cut::TooLarge413;
  std::string_view path = "/save";
  std::size_t size = 200 * 1024;  // past the remote address's share
  if (c.cut == Cut::TooLarge413) {
    path = c.chunked ? "/save" : "/limited";
    size = c.chunked ? kBigBody + 10'000 : kRouteLimit + 10'000;
  }
  RawClient client = remote ? RawClient(server.port(), SourceAddress{"127.0.0.2"}) : RawClient(server.port());
  constexpr std::size_t kFirst = 60'000;
  client.send(body_head(path, c.chunked ? std::nullopt : std::optional(size)) +
              body_bytes(c.chunked, kFirst));
  ASSERT_TRUE(wait_for([&] { return s.body_bytes_held() >= kFirst; }, kPatience));

  switch (c.cut) {
    case Cut::Fin:
      client.close_send();
      break;
    case Cut::Rst:
      client.reset();
      break;
    case Cut::Timeout:
      break;
    case Cut::Refused503:
    case Cut::TooLarge413: {
      client.send(body_bytes(c.chunked, size - kFirst) + body_end(c.chunked));
      const auto answer = client.read_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.cut == Cut::Refused503 ? 503u : 413u);
      EXPECT_EQ(s.body_bytes_held(), 0u) << "the body's charge outlived its answer";
      break;
    }
  }
  EXPECT_TRUE(wait_for([&] { return s.body_bytes_held() == 0; }, kPatience)) << s.body_bytes_held();

  // The peer's share is whole again: a body of all of it is taken.
  RawClient again = remote ? RawClient(server.port(), SourceAddress{"127.0.0.2"}) : RawClient(server.port());
  const std::size_t share = kCutBudget / 8;
  again.send(body_head("/save", c.chunked ? std::nullopt : std::optional(share)) +
             body_bytes(c.chunked, share) + body_end(c.chunked));
  const auto taken = again.read_response();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200u);
  EXPECT_EQ(taken->body, std::to_string(share));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BodyCut,
    ::testing::Values(CutCase{"Fin", Cut::Fin, false}, CutCase{"ChunkedFin", Cut::Fin, true},
                      CutCase{"Rst", Cut::Rst, false}, CutCase{"ChunkedRst", Cut::Rst, true},
                      CutCase{"Timeout", Cut::Timeout, false}, CutCase{"ChunkedTimeout", Cut::Timeout, true},
                      CutCase{"Refused503", Cut::Refused503, false},
                      CutCase{"ChunkedRefused503", Cut::Refused503, true},
                      CutCase{"TooLarge413", Cut::TooLarge413, false},
                      CutCase{"ChunkedTooLarge413", Cut::TooLarge413, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- 100 Continue -------------------------------------------------------------------------------

struct ContinueCase {
  const char* name;
  const char* holder;  // a peer holding part of the budget first: none, or its address
  std::size_t held;
  const char* from;                      // the asking peer
  std::optional<std::size_t> announced;  // none: chunked
  bool continued;
};

void PrintTo(const ContinueCase& c, std::ostream* os) { *os << c.name; }

class ExpectContinue : public ::testing::TestWithParam<ContinueCase> {};

// A client that asks before sending its body is told to go on only when the announced length fits
// its peer's share at that moment, and is answered 503 at once otherwise. Asking reserves nothing.
TEST_P(ExpectContinue, IsAnsweredByWhatThePeersShareHoldsNow) {
  const ContinueCase& c = GetParam();
  TestServer server(budget_router(), budget_options(kCutBudget));
  Server& s = server.server();
  std::optional<RawClient> holder;
  if (c.holder) {
    holder.emplace(server.port(), SourceAddress{c.holder});
    // All but the last byte: the buffer holds the whole announced length.
    holder->send(body_head("/save", c.held) + std::string(c.held - 1, 'h'));
    ASSERT_TRUE(wait_for([&] { return s.body_bytes_held() == c.held; }, kPatience));
  }
  RawClient asking(server.port(), SourceAddress{c.from});
  asking.send(body_head("/save", c.announced, true));
  if (!c.continued) {
    const auto refused = asking.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503u);
    EXPECT_TRUE(asking.closed_within(kPatience));
  } else {
    ASSERT_EQ(asking.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(s.body_bytes_held(), c.holder ? c.held : 0u) << "asking reserved bytes";
    const std::size_t size = c.announced.value_or(50 * 1024);
    asking.send(body_bytes(!c.announced, size) + body_end(!c.announced));
    const auto saved = asking.read_response();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200u);
    EXPECT_EQ(saved->body, std::to_string(size));
  }
  if (holder) {
    holder->send("h");
    const auto held = holder->read_response();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, std::to_string(c.held));
  }
}

constexpr std::size_t kEighth = kCutBudget / 8;

INSTANTIATE_TEST_SUITE_P(
    Table, ExpectContinue,
    ::testing::Values(
        ContinueCase{"RemoteWithinItsShare", nullptr, 0, "127.0.0.2", kEighth, true},
        ContinueCase{"RemotePastItsShare", nullptr, 0, "127.0.0.2", kEighth + 1, false},
        ContinueCase{"RemoteWhoseOtherBodyHoldsPartOfItsShare", "127.0.0.2", 100 * 1024, "127.0.0.2",
                     kEighth - 100 * 1024 + 1, false},
        ContinueCase{"RemoteBesideAnotherPeersBody", "127.0.0.3", 100 * 1024, "127.0.0.2", kEighth, true},
        ContinueCase{"LocalPastAnEighth", nullptr, 0, "127.0.0.1", 2 * kEighth, true},
        ContinueCase{"ChunkedWhileItsShareHasRoom", "127.0.0.2", 64 * 1024, "127.0.0.2", std::nullopt, true},
        ContinueCase{"ChunkedWhenItsShareIsFull", "127.0.0.2", kEighth, "127.0.0.2", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One host's big chunked bodies ---------------------------------------------------------------

struct BigChunkedCase {
  const char* name;
  std::size_t body;
  std::size_t piece;
};

void PrintTo(const BigChunkedCase& c, std::ostream* os) { *os << c.name; }

class ThreeBigChunkedBodies : public ::testing::TestWithParam<BigChunkedCase> {};

// Three chunked bodies of about 1 MiB at once from one remote address, under the default budget
// (32 MiB, an eighth of 4 MiB) and body cap (2 MiB): each is charged about what it holds, and all
// are taken.
TEST_P(ThreeBigChunkedBodies, FromOneAddressAreAllTaken) {
  const BigChunkedCase& c = GetParam();
  ServerOptions options;
  options.counts_as_remote = outside_first_loopback;
  TestServer server(budget_router(), options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port(), SourceAddress{"127.0.0.2"}));
    clients.back()->send(body_head("/save", std::nullopt) + body_bytes(true, c.body, c.piece));
  }
  // All three held at once before any ends.
  EXPECT_TRUE(wait_for([&] { return server.server().body_bytes_held() >= 3 * c.body; }, kPatience))
      << server.server().body_bytes_held();
  for (auto& client : clients) client->send(body_end(true));
  for (auto& client : clients) {
    const auto saved = client->read_response();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200u);
    EXPECT_EQ(saved->body, std::to_string(c.body));
  }
  EXPECT_TRUE(wait_for([&] { return server.server().body_bytes_held() == 0; }, kPatience));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreeBigChunkedBodies,
    ::testing::Values(BigChunkedCase{"OneMiB", 1024 * 1024, 10'000},
                      BigChunkedCase{"JustPastOneMiBIn8KiBChunks", 1024 * 1024 + 1024, 8 * 1024},
                      BigChunkedCase{"JustPastOneMiBIn16KiBChunks", 1024 * 1024 + 1024, 16 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::net
