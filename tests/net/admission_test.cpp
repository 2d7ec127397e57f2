// Which connections the server takes: the choice of the one that gives way, on snapshots with the
// time given; then through real sockets on loopback, with the admission clock moved on instead of
// waiting. Loopback addresses other than 127.0.0.1 play the remote peers.

#include "net/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// ---- The connection that gives way -----------------------------------------------------------

using Clock = std::chrono::steady_clock;
using Stage = ConnectionStage;

const Clock::time_point kNow{std::chrono::hours(1000)};
const PeerGroup kLan = PeerGroup::of(PeerAddress::v4({192, 168, 1, 20}, 1));
const PeerGroup kLanOther = PeerGroup::of(PeerAddress::v4({192, 168, 1, 21}, 1));
const PeerGroup kV6 = PeerGroup::of(v6({0xfd}, 1));
const PeerGroup kV6Neighbour = PeerGroup::of(v6({0xfd}, 2));
const PeerGroup kV6OtherNetwork = PeerGroup::of(v6({0xfd, 0, 0, 0, 0, 0, 0, 1}, 1));

// Waiting for a request head for `waited`; a loopback peer unless `remote` is given.
ConnectionView head_waiter(Clock::duration waited, std::optional<PeerGroup> remote = {}) {
  return {Stage::WaitingForHead, kNow - waited, 0, remote};
}

// A remote newcomer's scope, its group holding `holds` places.
VictimScope remote_newcomer(std::size_t holds) {
  VictimScope scope = VictimScope::remote_only();
  scope.newcomer_holds = holds;
  return scope;
}

// A slow body of `lan` running for an hour, its group holding `group_places`.
ConnectionView slow_body_of(const PeerGroup& lan, std::size_t group_places) {
  ConnectionView c{Stage::ReadingBody, kNow - 1h, 0, lan};
  c.group_places = group_places;
  return c;
}

// Open for `waited` without a request yet.
ConnectionView fresh_connection(Clock::duration waited) {
  return {Stage::WaitingForHead, kNow - waited, 0, std::nullopt, true};
}

// In `stage` for `running`, having moved `bytes` meanwhile.
ConnectionView in_stage(Stage stage, Clock::duration running, std::uint64_t bytes = 0,
                        std::optional<PeerGroup> remote = {}) {
  return {stage, kNow - running, bytes, remote};
}

struct VictimCase {
  const char* name;
  std::vector<ConnectionView> connections;
  VictimScope scope;
  std::optional<std::size_t> gives_way;
};

void PrintTo(const VictimCase& c, std::ostream* os) { *os << c.name; }

class Victim : public ::testing::TestWithParam<VictimCase> {};

TEST_P(Victim, IsTheFirstFoundOfASlowHeadTheSlowestTransferAndTheLongestHeadWaiter) {
  EXPECT_EQ(choose_victim(GetParam().connections, GetParam().scope, kNow), GetParam().gives_way);
}

constexpr std::uint64_t kFloor = kSlowTransferBytesPerSecond;

INSTANTIATE_TEST_SUITE_P(
    Table, Victim,
    ::testing::Values(
        VictimCase{"NoneWhileEveryoneIsInAHandlerOrStreaming",
                   {in_stage(Stage::InHandler, 1h), in_stage(Stage::Streaming, 1h)},
                   VictimScope::anyone(),
                   std::nullopt},
        VictimCase{"TheLongestWaitingForAHead",
                   {head_waiter(10s), head_waiter(30s), head_waiter(20s)},
                   VictimScope::anyone(),
                   1},
        // First: a head-waiter of a second or more, before any slow transfer.
        VictimCase{"ASlowHeadBeforeASlowTransfer",
                   {in_stage(Stage::Answering, 1h), head_waiter(1s), in_stage(Stage::ReadingBody, 1h)},
                   VictimScope::anyone(),
                   1},
        // Second: a slow transfer, before a head-waiter of under a second.
        VictimCase{"ASlowTransferBeforeABriefHeadWaiter",
                   {head_waiter(1s - 1ms), in_stage(Stage::Answering, 1h)},
                   VictimScope::anyone(),
                   1},
        // Third: the longest head-waiter of any age, when nothing is slow.
        VictimCase{"TheLongestBriefHeadWaiterWhenNothingIsSlow",
                   {in_stage(Stage::InHandler, 1h), head_waiter(10ms), head_waiter(500ms),
                    in_stage(Stage::Answering, 10s, 10 * kFloor), in_stage(Stage::ReadingBody, 4s)},
                   VictimScope::anyone(),
                   2},
        VictimCase{"AHeadWaiterJustStarted",
                   {in_stage(Stage::InHandler, 1h), head_waiter(0s)},
                   VictimScope::anyone(),
                   1},
        VictimCase{"AClientBetweenRequestsBeforeALongerFreshConnection",
                   {fresh_connection(500ms), head_waiter(10ms), head_waiter(20ms), fresh_connection(900ms)},
                   VictimScope::anyone(),
                   2},
        VictimCase{"AFreshConnectionWhenNoneIsBetweenRequests",
                   {in_stage(Stage::InHandler, 1h), fresh_connection(10ms), fresh_connection(20ms)},
                   VictimScope::anyone(),
                   2},
        // Peers holding alike, reconnecting whatever is closed, take no slow transfer of each other's.
        VictimCase{"ASlowTransferOfAPeerHoldingTwoMore",
                   {slow_body_of(kLan, 4), slow_body_of(kLanOther, 5)},
                   remote_newcomer(3),
                   1},
        VictimCase{"NoSlowTransferOfAPeerHoldingAlike",
                   {slow_body_of(kLan, 4), slow_body_of(kLanOther, 3)},
                   remote_newcomer(3),
                   std::nullopt},
        VictimCase{"ABriefHeadWaiterOfLoopbackRatherThanASlowTransferOfAPeerHoldingAlike",
                   {slow_body_of(kLan, 48), head_waiter(10ms)},
                   [] {
                     VictimScope scope = VictimScope::anyone();
                     scope.newcomer_holds = 48;
                     return scope;
                   }(),
                   1},
        VictimCase{
            "APeerHoldingNoneTakesAnotherPeersSlowTransfer", {slow_body_of(kLan, 2)}, remote_newcomer(0), 0},
        VictimCase{
            "ALoopbackNewcomerTakesAnySlowTransfer", {slow_body_of(kLan, 1)}, VictimScope::anyone(), 0},
        VictimCase{"NoBriefHeadWaiterOfAPeerHoldingAlike",
                   {head_waiter(10ms, kLan), slow_body_of(kLanOther, 48)},
                   remote_newcomer(48),
                   std::nullopt},
        VictimCase{"ASlowHeadOfAPeerHoldingAlikeStillGivesWay",
                   {slow_body_of(kLan, 48), head_waiter(1s, kLan)},
                   remote_newcomer(48),
                   1},
        VictimCase{"AFreshConnectionOfASecondIsASlowHead",
                   {head_waiter(999ms), fresh_connection(1s), in_stage(Stage::Answering, 1h)},
                   VictimScope::anyone(),
                   1},
        VictimCase{
            "ASlowBodyFiveSecondsIn", {in_stage(Stage::ReadingBody, 5s, 100)}, VictimScope::anyone(), 0},
        VictimCase{"ASlowAnswerNotYetFiveSecondsIn",
                   {in_stage(Stage::Answering, 5s - 1ms)},
                   VictimScope::anyone(),
                   std::nullopt},
        VictimCase{"AnAnswerAtTheFloor",
                   {in_stage(Stage::Answering, 10s, 10 * kFloor)},
                   VictimScope::anyone(),
                   std::nullopt},
        VictimCase{"AnAnswerJustUnderTheFloor",
                   {in_stage(Stage::Answering, 10s, 10 * kFloor - 1)},
                   VictimScope::anyone(),
                   0},
        VictimCase{"TheSlowestOfTheSlow",
                   {in_stage(Stage::Answering, 10s, 40'000), in_stage(Stage::ReadingBody, 20s, 40'000),
                    in_stage(Stage::Answering, 10s, 30'000)},
                   VictimScope::anyone(),
                   1},
        VictimCase{"AHealthyDownloadLongUnderWay",
                   {in_stage(Stage::Answering, 10min, std::uint64_t{1} << 30)},
                   VictimScope::anyone(),
                   std::nullopt},
        VictimCase{"AnEventStreamThatSentNothingForAnHour",
                   {in_stage(Stage::Streaming, 1h, 0, kLan)},
                   VictimScope::remote_only(),
                   std::nullopt},
        VictimCase{
            "AnyoneIncludesLoopback", {head_waiter(1s, kLan), head_waiter(1h)}, VictimScope::anyone(), 1},
        VictimCase{"RemoteOnlyPassesOverLoopback",
                   {head_waiter(1h), in_stage(Stage::Answering, 1h), head_waiter(1s, kLan)},
                   VictimScope::remote_only(),
                   2},
        VictimCase{"RemoteOnlyFindsNoneAmongLoopback",
                   {head_waiter(1h), in_stage(Stage::ReadingBody, 1h)},
                   VictimScope::remote_only(),
                   std::nullopt},
        VictimCase{"RemoteOnlyTakesASlowRemoteTransfer",
                   {in_stage(Stage::Answering, 1h), in_stage(Stage::Answering, 1h, 100'000, kLanOther)},
                   VictimScope::remote_only(),
                   1},
        VictimCase{"InsideASlash64Only",
                   {head_waiter(1h, kV6OtherNetwork), head_waiter(1h, kLan), head_waiter(1h),
                    head_waiter(1s, kV6Neighbour)},
                   VictimScope::inside(*kV6.network()),
                   3},
        VictimCase{"NoneInsideASlash64ThatIsBeingServed",
                   {head_waiter(1h, kV6OtherNetwork), in_stage(Stage::InHandler, 1h, 0, kV6)},
                   VictimScope::inside(*kV6.network()),
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Where a newcomer finds a place ----------------------------------------------------------

struct PlacementCase {
  const char* name;
  std::optional<PeerGroup> group;
  Occupancy occupancy;
  Placement::Kind kind;
  VictimScope::Kind scope = VictimScope::Kind::Anyone;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placements : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placements, FollowTheSharesThenTheCap) {
  const PlacementCase& c = GetParam();
  const AdmissionLimits limits = AdmissionLimits::of(64, 64);  // 60 remote, 16 an address, 32 a /64
  const Placement placement = place_newcomer(limits, c.group, c.occupancy);
  EXPECT_EQ(placement.kind, c.kind);
  if (c.kind == Placement::Kind::GiveWay) {
    EXPECT_EQ(placement.scope.kind, c.scope);
    EXPECT_EQ(placement.scope.newcomer_holds,
              c.group ? std::optional<std::size_t>(c.occupancy.of_peer) : std::nullopt);
    if (c.scope == VictimScope::Kind::Network) {
      EXPECT_EQ(placement.scope.network, *c.group->network());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Placements,
    ::testing::Values(
        PlacementCase{"LoopbackUnderTheCap", std::nullopt, {63, 60, 0, 0}, Placement::Kind::Now},
        PlacementCase{"LoopbackAtTheCapTakesAnyonesPlace",
                      std::nullopt,
                      {64, 60, 0, 0},
                      Placement::Kind::GiveWay,
                      VictimScope::Kind::Anyone},
        PlacementCase{"RemoteUnderEveryShare", kLan, {10, 10, 15, 0}, Placement::Kind::Now},
        PlacementCase{
            "RemoteUnderEveryShareWhateverTheHandOvers", kLan, {40, 40, 1, 0, 16, 12}, Placement::Kind::Now},
        PlacementCase{
            "AnAddressAtItsShareIsRefusedEvenUnderTheCap", kLan, {20, 20, 16, 0}, Placement::Kind::Refused},
        PlacementCase{
            "AnAddressAtItsShareIsRefusedAtTheCap", kLan, {64, 60, 16, 0}, Placement::Kind::Refused},
        PlacementCase{"RemotePeersAtTheirShareGiveWayAmongThemselves",
                      kLan,
                      {60, 60, 1, 0},
                      Placement::Kind::GiveWay,
                      VictimScope::Kind::Remote},
        PlacementCase{"ASlash64AtItsShareGivesWayInsideItself",
                      kV6,
                      {40, 40, 2, 32},
                      Placement::Kind::GiveWay,
                      VictimScope::Kind::Network},
        PlacementCase{"RemoteAtTheCapUnderItsSharesTakesAnyonesPlace",
                      kLan,
                      {64, 50, 1, 0},
                      Placement::Kind::GiveWay,
                      VictimScope::Kind::Anyone}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Hand-over places ------------------------------------------------------------------------

struct HandOverCase {
  const char* name;
  std::size_t cap;
  std::optional<PeerGroup> group;  // the newcomer's; none from loopback
  std::size_t hand_overs;          // newcomers waiting for a promised place
  std::size_t remote_hand_overs;   // of them, remote ones
  bool waits;                      // promised a place, else refused at once
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class HandOverPlaces : public ::testing::TestWithParam<HandOverCase> {};

// At the cap, with remote peers holding their share: a remote newcomer waits for a promised place
// only while remote newcomers hold fewer than their share of the hand-over places, a loopback one
// while any is free.
TEST_P(HandOverPlaces, RemoteNewcomersShareThemLoopbackOnesTakeAnyFree) {
  const HandOverCase& c = GetParam();
  const AdmissionLimits limits = AdmissionLimits::of(c.cap, 64);
  const Occupancy occupancy{c.cap, limits.remote_share, 0, 0, c.hand_overs, c.remote_hand_overs};
  const Placement placement = place_newcomer(limits, c.group, occupancy);
  EXPECT_EQ(placement.kind, c.waits ? Placement::Kind::GiveWay : Placement::Kind::Refused);
}

const PeerGroup kFar = PeerGroup::of(PeerAddress::v4({10, 0, 0, 9}, 1));

INSTANTIATE_TEST_SUITE_P(Table, HandOverPlaces,
                         ::testing::Values(
                             // 1 hand-over place below a cap of 8, which a remote newcomer may take.
                             HandOverCase{"Cap2RemoteTakesTheOnlyOne", 2, kFar, 0, 0, true},
                             HandOverCase{"Cap2RemoteFindsItTaken", 2, kFar, 1, 1, false},
                             HandOverCase{"Cap2LoopbackFindsItTakenByARemote", 2, std::nullopt, 1, 1, false},
                             HandOverCase{"Cap2LoopbackTakesIt", 2, std::nullopt, 0, 0, true},
                             // 2 at a cap of 8: one for remote newcomers.
                             HandOverCase{"Cap8RemoteTakesItsOne", 8, kFar, 0, 0, true},
                             HandOverCase{"Cap8RemotePastItsOne", 8, kFar, 1, 1, false},
                             HandOverCase{"Cap8RemoteBesideALoopbackWait", 8, kFar, 1, 0, true},
                             HandOverCase{"Cap8LoopbackTakesTheOneKept", 8, std::nullopt, 1, 1, true},
                             HandOverCase{"Cap8LoopbackFindsBothTaken", 8, std::nullopt, 2, 1, false},
                             // 4 at a cap of 16: three for remote newcomers.
                             HandOverCase{"Cap16RemoteTakesItsThird", 16, kFar, 2, 2, true},
                             HandOverCase{"Cap16RemotePastItsThree", 16, kFar, 3, 3, false},
                             HandOverCase{"Cap16RemoteTakesTheLastBesideALoopbackWait", 16, kFar, 3, 2, true},
                             HandOverCase{"Cap16LoopbackTakesTheOneKept", 16, std::nullopt, 3, 3, true},
                             HandOverCase{"Cap16LoopbackFindsAllTaken", 16, std::nullopt, 4, 3, false},
                             // 16 at a cap of 64: twelve for remote newcomers.
                             HandOverCase{"Cap64RemoteTakesItsTwelfth", 64, kFar, 11, 11, true},
                             HandOverCase{"Cap64RemotePastItsTwelve", 64, kFar, 12, 12, false},
                             HandOverCase{"Cap64RemoteBesideLoopbackWaits", 64, kFar, 15, 11, true},
                             HandOverCase{"Cap64RemoteFindsAllTaken", 64, kFar, 16, 11, false},
                             HandOverCase{"Cap64LoopbackBesideTwelveRemote", 64, std::nullopt, 15, 12, true},
                             HandOverCase{"Cap64LoopbackFindsAllTaken", 64, std::nullopt, 16, 12, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PauseCase {
  const char* name;
  std::size_t cap;
  std::size_t places;
  std::size_t hand_overs;
  std::size_t remote_hand_overs;
  bool pauses;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class AcceptingPauses : public ::testing::TestWithParam<PauseCase> {};

TEST_P(AcceptingPauses, OnlyWhileLoopbackNewcomersShareEveryHandOverPlaceAndNoneIsFree) {
  const PauseCase& c = GetParam();
  const AdmissionLimits limits = AdmissionLimits::of(c.cap, 64);
  const Occupancy occupancy{c.places, 0, 0, 0, c.hand_overs, c.remote_hand_overs};
  EXPECT_EQ(accepting_pauses(limits, occupancy), c.pauses);
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptingPauses,
                         ::testing::Values(PauseCase{"Cap2LoopbackWaits", 2, 2, 1, 0, true},
                                           PauseCase{"Cap2RemoteWaits", 2, 2, 1, 1, false},
                                           PauseCase{"Cap8BothTakenOneByLoopback", 8, 8, 2, 1, true},
                                           PauseCase{"Cap8OneFree", 8, 8, 1, 0, false},
                                           PauseCase{"Cap16AllTakenOneByLoopback", 16, 16, 4, 3, true},
                                           PauseCase{"Cap16APlaceFree", 16, 15, 4, 3, false},
                                           PauseCase{"Cap64AllTakenByLoopback", 64, 64, 16, 0, true},
                                           PauseCase{"Cap64TwelveRemoteFourLoopback", 64, 64, 16, 12, true},
                                           PauseCase{"Cap64RemoteAtTheirShare", 64, 64, 12, 12, false},
                                           PauseCase{"Cap64AllTakenByRemote", 64, 64, 16, 16, false},
                                           PauseCase{"Cap64APlaceFree", 64, 63, 16, 12, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What an answer's peer has not acknowledged ----------------------------------------------

struct UnacknowledgedCase {
  const char* name;
  std::vector<ConnectionView> connections;
  VictimScope scope;
  std::vector<std::size_t> asked;          // of whom the kernel is asked
  std::vector<std::uint64_t> bytes_moved;  // what each has moved after
};

void PrintTo(const UnacknowledgedCase& c, std::ostream* os) { *os << c.name; }

class Unacknowledged : public ::testing::TestWithParam<UnacknowledgedCase> {};

// The kernel says 30,000 bytes wait unacknowledged on every socket asked about.
TEST_P(Unacknowledged, IsTakenFromAnswersOldEnoughWhenNoSlowHeadWouldBeChosenFirst) {
  const UnacknowledgedCase& c = GetParam();
  std::vector<ConnectionView> connections = c.connections;
  std::vector<std::size_t> asked;
  discount_unacknowledged(connections, c.scope, kNow, [&](std::size_t i) -> std::optional<std::uint64_t> {
    asked.push_back(i);
    return 30'000;
  });
  EXPECT_EQ(asked, c.asked);
  std::vector<std::uint64_t> moved;
  for (const auto& v : connections) moved.push_back(v.bytes_moved);
  EXPECT_EQ(moved, c.bytes_moved);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Unacknowledged,
    ::testing::Values(UnacknowledgedCase{"AnswersFiveSecondsInAreAsked",
                                         {in_stage(Stage::Answering, 5s, 100'000),
                                          in_stage(Stage::Answering, 4s, 100'000),
                                          in_stage(Stage::ReadingBody, 1h, 100'000),
                                          in_stage(Stage::Answering, 1h, 10'000)},
                                         VictimScope::anyone(),
                                         {0, 3},
                                         {70'000, 100'000, 100'000, 0}},
                      UnacknowledgedCase{"AskedBesideABriefHeadWaiter",
                                         {head_waiter(1s - 1ms), in_stage(Stage::Answering, 1h, 100'000)},
                                         VictimScope::anyone(),
                                         {1},
                                         {0, 70'000}},
                      UnacknowledgedCase{"NotAskedWhenASlowHeadComesFirst",
                                         {head_waiter(1s), in_stage(Stage::Answering, 1h, 100'000)},
                                         VictimScope::anyone(),
                                         {},
                                         {0, 100'000}},
                      UnacknowledgedCase{"ASlowHeadOutsideTheScopeDoesNotCount",
                                         {head_waiter(1h), in_stage(Stage::Answering, 1h, 100'000, kLan),
                                          in_stage(Stage::Answering, 1h, 100'000)},
                                         VictimScope::remote_only(),
                                         {1},
                                         {0, 70'000, 100'000}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- How a chosen connection gives way -------------------------------------------------------

struct GiveWayCase {
  const char* name;
  ChosenState chosen;
  GiveWay how;
};

void PrintTo(const GiveWayCase& c, std::ostream* os) { *os << c.name; }

class GivingWay : public ::testing::TestWithParam<GiveWayCase> {};

TEST_P(GivingWay, ClosesAtOnceOrAnswersTheRequestItHasBegun) {
  EXPECT_EQ(how_to_give_way(GetParam().chosen), GetParam().how);
}

ChosenState waiting_since(Clock::duration waited, bool head_begun) {
  return {Stage::WaitingForHead, false, Stage::WaitingForHead, waited, head_begun};
}

ChosenState moved_on_to(Stage seen, Stage stage, bool head_begun = false) {
  return {seen, true, stage, {}, head_begun};
}

INSTANTIATE_TEST_SUITE_P(
    Table, GivingWay,
    ::testing::Values(
        GiveWayCase{"AnIdleConnection", waiting_since(10ms, false), GiveWay::Now},
        GiveWayCase{"ABriefWaiterWithItsHeadBegun", waiting_since(1s - 1ms, true), GiveWay::AfterThisRequest},
        GiveWayCase{"ASlowHeadBegunOrNot", waiting_since(1s, true), GiveWay::Now},
        GiveWayCase{"ASlowBody", {Stage::ReadingBody, false, Stage::ReadingBody, {}, false}, GiveWay::Now},
        GiveWayCase{"ASlowAnswer", {Stage::Answering, false, Stage::Answering, {}, false}, GiveWay::Now},
        GiveWayCase{"AHeadReadSinceIsAnswered", moved_on_to(Stage::WaitingForHead, Stage::InHandler),
                    GiveWay::AfterThisRequest},
        GiveWayCase{"AnAnswerThatBecameAStream", moved_on_to(Stage::WaitingForHead, Stage::Streaming),
                    GiveWay::AfterThisRequest},
        GiveWayCase{"ABriefWaiterWhoseHeadCameSince", moved_on_to(Stage::WaitingForHead, Stage::ReadingBody),
                    GiveWay::AfterThisRequest},
        GiveWayCase{"ASlowHeadWhoseHeadCameSinceWithABodyToCome",
                    {Stage::WaitingForHead, true, Stage::ReadingBody, 1s, false},
                    GiveWay::Now},
        GiveWayCase{"ASlowHeadWhoseRequestIsInItsHandler",
                    {Stage::WaitingForHead, true, Stage::InHandler, 1s, false},
                    GiveWay::AfterThisRequest},
        GiveWayCase{"AnsweredSinceAndIdleAgain", moved_on_to(Stage::Answering, Stage::WaitingForHead),
                    GiveWay::Now},
        GiveWayCase{"AnsweredSinceWithTheNextHeadBegun",
                    moved_on_to(Stage::WaitingForHead, Stage::WaitingForHead, true),
                    GiveWay::AfterThisRequest}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitsCase {
  const char* name;
  std::size_t cap;
  std::size_t hand_overs;
  std::size_t remote_hand_overs;
  std::size_t remote_share;
  std::size_t per_address;
  std::size_t per_network;
};

void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(Limits, ShareOutTheCap) {
  const LimitsCase& c = GetParam();
  const AdmissionLimits limits = AdmissionLimits::of(c.cap, 64);
  EXPECT_EQ(limits.hand_overs, c.hand_overs);
  EXPECT_EQ(limits.remote_hand_overs, c.remote_hand_overs);
  EXPECT_EQ(limits.remote_share, c.remote_share);
  EXPECT_EQ(limits.per_address, c.per_address);
  EXPECT_EQ(limits.per_network, c.per_network);
}

INSTANTIATE_TEST_SUITE_P(Table, Limits,
                         ::testing::Values(
                             // One of each at least, or nothing could ever give way or get in.
                             LimitsCase{"Tiny", 2, 1, 1, 2, 1, 1}, LimitsCase{"Seven", 7, 1, 1, 6, 1, 3},
                             LimitsCase{"Eight", 8, 2, 1, 6, 2, 4}, LimitsCase{"Twelve", 12, 3, 2, 9, 3, 6},
                             LimitsCase{"Sixteen", 16, 4, 3, 12, 4, 8},
                             LimitsCase{"SixtyFour", 64, 16, 12, 60, 16, 32},
                             LimitsCase{"TwoHundredFiftySix", 256, 16, 12, 240, 64, 128},
                             LimitsCase{"AThousand", 1000, 16, 12, 938, 64, 500}),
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

// The admission clock, moved on by a test instead of waiting.
struct MovableClock {
  std::atomic<Clock::rep> ahead{0};
  void move_on(Clock::duration d) { ahead += d.count(); }
};

std::function<Clock::time_point()> clock_of(const std::shared_ptr<MovableClock>& clock) {
  return [clock] { return Clock::now() + Clock::duration(clock->ahead.load()); };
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

// A connection from `from` whose ping was answered and that now waits for its next head; returns
// once the server counts it waiting, so that each waits from a later time than the one before.
std::unique_ptr<RawClient> idle_client(TestServer& server, const char* from) {
  const std::size_t waiting = server.server().connections_waiting_for_head();
  auto c = std::make_unique<RawClient>(server.port(), SourceAddress{from});
  c->send(kPing);
  EXPECT_TRUE(answered(*c)) << from;
  EXPECT_TRUE(wait_for([&] { return server.server().connections_waiting_for_head() == waiting + 1; }, 10s));
  return c;
}

// Whether a new connection from `from` has its /ping answered.
bool ping_answered(std::uint16_t port, const char* from) {
  RawClient c(port, SourceAddress{from});
  c.send(kPing);
  return answered(c);
}

std::string lan_address(std::size_t i) { return "127.0.0." + std::to_string(2 + i); }

struct AttackCase {
  const char* name;
  std::size_t cap;          // the listener's connection cap
  std::size_t addresses;    // attacking addresses, from 127.0.0.2 on
  std::size_t connections;  // opened by each address
  std::size_t in_place;     // the attack's connections the server holds in the end
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

class SlowHeadAttack : public ::testing::TestWithParam<AttackCase> {};

// Remote connections, each mid-head, are all in place before a local client tries: one address
// holds a quarter of the cap, and remote peers together leave the reserve to loopback.
TEST_P(SlowHeadAttack, LeavesALoopbackClientAnswered) {
  const AttackCase& c = GetParam();
  ServerOptions options;
  options.max_connections = c.cap;
  options.counts_as_remote = outside_first_loopback;
  TestServer server(admission_router(make_gate()), options);

  std::vector<std::unique_ptr<RawClient>> attack;
  for (std::size_t a = 0; a < c.addresses; ++a) {
    const std::string from = lan_address(a);
    for (std::size_t i = 0; i < c.connections; ++i) {
      attack.push_back(slow_head(server.port(), from.c_str()));
      // Answered and now mid-head, or turned away: either way the server is done with it for now.
      answered(*attack.back());
    }
  }
  ASSERT_TRUE(wait_for([&] { return server.server().open_connections() == c.in_place; }, 10s))
      << server.server().open_connections() << " held";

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
                         ::testing::Values(AttackCase{"OneAddressHoldsAQuarterOfTheCap", 100, 1, 100, 25},
                                           AttackCase{"OneAddressUnderASmallCap", 16, 1, 100, 4},
                                           AttackCase{"ManyAddressesHoldOnlyTheRemoteShare", 64, 40, 2, 60}),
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

// At the cap each newcomer replaces the connection that has waited longest for a request head (a
// second or more), from whichever address, once it has closed; the older connection inside a
// handler and the older stream stay.
TEST(Admission, CapReplacesTheLongestWaitingForAHeadNeverOneBeingServed) {
  auto gate = make_gate();
  auto clock = std::make_shared<MovableClock>();
  ServerOptions options;
  options.max_connections = 5;  // one place kept for loopback; one per remote address
  options.counts_as_remote = outside_first_loopback;
  options.clock = clock_of(clock);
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
  // Never completed a head: it has waited since its start, which came after b1's answer.
  RawClient a2(server.port(), SourceAddress{"127.0.0.7"});
  a2.send("G");
  ASSERT_TRUE(waiting(3));
  ASSERT_EQ(server.server().open_connections(), 5u);
  clock->move_on(1h);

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
  EXPECT_LE(server.server().most_sockets_open(), 6u) << "more than one newcomer waited at once";

  gate->open = true;
  const auto released = held.read_response();
  ASSERT_TRUE(released) << "the connection inside its handler was replaced";
  EXPECT_EQ(released->body, "released");
  EXPECT_NE(stream.read_until(": keep-alive").find(": keep-alive"), std::string::npos)
      << "the stream was replaced";
}

// Remote peers holding their share take places among themselves, never a loopback client's,
// though those have waited longer; a loopback newcomer at the cap takes the longest waiting.
TEST(Admission, RemotePeersAtTheirShareGiveWayAmongThemselves) {
  ServerOptions options;
  options.max_connections = 8;  // two places kept for loopback; two per remote address
  options.counts_as_remote = outside_first_loopback;
  TestServer server(admission_router(make_gate()), options);
  auto local_first = idle_client(server, "127.0.0.1");
  auto local_second = idle_client(server, "127.0.0.1");
  std::vector<std::unique_ptr<RawClient>> remote;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"})
    remote.push_back(idle_client(server, from));
  ASSERT_EQ(server.server().open_connections(), 8u);

  RawClient remote_newcomer(server.port(), SourceAddress{"127.0.0.5"});
  remote_newcomer.send(kPing);
  EXPECT_TRUE(answered(remote_newcomer));
  EXPECT_TRUE(remote.front()->closed_within(5s)) << "not the longest waiting remote connection gave way";

  RawClient local_newcomer(server.port());
  local_newcomer.send(kPing);
  EXPECT_TRUE(answered(local_newcomer));
  EXPECT_TRUE(local_first->closed_within(5s));

  local_second->send(kPing);
  EXPECT_TRUE(answered(*local_second)) << "a loopback client lost its place to a remote peer";
  for (std::size_t i = 1; i < remote.size(); ++i) {
    remote[i]->send(kPing);
    EXPECT_TRUE(answered(*remote[i])) << "remote connection " << i;
  }
}

// Remote peers hold their whole share inside handlers, where none gives way: a remote newcomer is
// refused, and loopback clients get in on the reserve, then take each other's places.
TEST(Admission, LoopbackNewcomersGetInWhenRemotePeersFillTheirShare) {
  auto gate = make_gate();
  ServerOptions options;
  options.max_connections = 16;  // 12 for remote peers, 4 a remote address
  options.counts_as_remote = outside_first_loopback;
  TestServer server(admission_router(gate), options);
  std::vector<std::unique_ptr<RawClient>> remote;
  for (std::size_t a = 0; a < 3; ++a) {
    const std::string from = lan_address(a);
    for (int i = 0; i < 4; ++i) {
      remote.push_back(std::make_unique<RawClient>(server.port(), SourceAddress{from.c_str()}));
      remote.back()->send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
    }
  }
  ASSERT_TRUE(wait_for([&] { return gate->entered == 12; }, 10s));

  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.9")) << "a remote peer passed the remote share";

  std::vector<std::unique_ptr<RawClient>> local;
  for (int i = 0; i < 4; ++i) local.push_back(idle_client(server, "127.0.0.1"));
  ASSERT_EQ(server.server().open_connections(), 16u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(ping_answered(server.port(), "127.0.0.1")) << "loopback try " << i;
  }
  EXPECT_TRUE(local.front()->closed_within(5s));

  gate->open = true;
  for (auto& c : remote) EXPECT_TRUE(answered(*c));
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

constexpr std::uint64_t kLargeFile = 64 * 1024 * 1024;

class WithLargeFile {
 protected:
  qm::test::TempFolder folder;
  std::filesystem::path large = folder / "large.bin";
  WithLargeFile() {
    { std::ofstream(large).put('x'); }
    std::filesystem::resize_file(large, kLargeFile);  // sparse: the kernel sends zeros
  }
};

class SlowPeers : public ::testing::TestWithParam<SlownessCase>, protected WithLargeFile {};

// Four remote peers fill the remote share with four slow connections each. Until one of them has
// been slow for 5 s, a fifth peer is refused; loopback clients get in on the reserve all along;
// then the fifth peer takes the place of a slow one, while none of the four, holding alike, may.
TEST_P(SlowPeers, LeaveALoopbackClientAnsweredAndANewPeerOnceTheyAreJudgedSlow) {
  auto clock = std::make_shared<MovableClock>();
  ServerOptions options;
  options.max_connections = 20;  // 16 for remote peers, 5 a remote address
  options.counts_as_remote = outside_first_loopback;
  options.clock = clock_of(clock);
  TestServer server(admission_router(make_gate(), large), options);
  std::vector<std::unique_ptr<RawClient>> attack;
  for (int round = 0; round < 4; ++round) {
    for (const char* peer : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
      attack.push_back(slow_peer(server, peer, GetParam().slowness, attack.size()));
  }
  ASSERT_EQ(server.server().open_connections(), 16u);

  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.6")) << "a transfer gave way before it was judged slow";
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ping_answered(server.port(), "127.0.0.1")) << "loopback try " << i;
  }

  clock->move_on(6s);
  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.2"))
      << "a peer took a slow transfer of a peer holding alike";
  EXPECT_TRUE(ping_answered(server.port(), "127.0.0.6"));
  EXPECT_TRUE(wait_for([&] { return server.server().open_connections() == 15; }, 10s))
      << "no slow connection gave way";
  EXPECT_TRUE(ping_answered(server.port(), "127.0.0.1"));
}

INSTANTIATE_TEST_SUITE_P(Table, SlowPeers,
                         ::testing::Values(SlownessCase{"SlowBodies", Slowness::Body},
                                           SlownessCase{"SlowReaders", Slowness::Reader}),
                         [](const auto& info) { return std::string(info.param.name); });

class Downloads : public ::testing::Test, protected WithLargeFile {};

// At the cap, with two connections in handlers, a download read at a good pace keeps its place
// while one that nobody reads gives way, but only once it has run 5 s.
TEST_F(Downloads, AHealthyOneKeepsItsPlaceASlowOneGivesWayAfterFiveSeconds) {
  auto gate = make_gate();
  auto clock = std::make_shared<MovableClock>();
  ServerOptions options;
  options.max_connections = 4;
  options.io_timeout = 10min;
  options.clock = clock_of(clock);
  TestServer server(admission_router(gate, large), options);

  RawClient healthy(server.port());
  healthy.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_NE(healthy.read_until("\r\n\r\n").find("200"), std::string::npos);
  constexpr std::uint64_t kReadFirst = 48 * 1024 * 1024;
  ASSERT_TRUE(healthy.skip(kReadFirst));
  RawClient slow(server.port(), SourceAddress{"127.0.0.1"}, 4096);
  slow.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_NE(slow.read_until("\r\n\r\n").find("200"), std::string::npos);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    held.back()->send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(wait_for([&] { return gate->entered == 2; }, 10s));

  clock->move_on(4s);
  RawClient early(server.port());
  early.send(kPing);
  EXPECT_TRUE(early.closed_within(5s)) << "a download gave way before 5 s";

  // 48 MiB in 6 s is above the floor; the slow one is below it, however much of its answer the
  // kernel has taken ahead of it.
  clock->move_on(2s);
  RawClient newcomer(server.port());
  newcomer.send(kPing);
  EXPECT_TRUE(answered(newcomer));
  EXPECT_TRUE(slow.closed_within(10s)) << "the slow download kept its place";
  EXPECT_TRUE(healthy.skip(kLargeFile - kReadFirst)) << "the healthy download was cut";

  gate->open = true;
  for (auto& c : held) EXPECT_TRUE(answered(*c));
}

// Remote slow bodies not yet judged, loopback slow bodies, connections in handlers and a stream:
// none of them gives way, and newcomers, remote or loopback, are refused.
TEST(Admission, NewcomerIsRefusedWhenNothingMayGiveWay) {
  auto gate = make_gate();
  ServerOptions options;
  options.max_connections = 9;  // 7 for remote peers, 2 a remote address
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
  RawClient held_too(server.port(), SourceAddress{"127.0.0.5"});
  held_too.send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return gate->entered == 2; }, 10s));
  ASSERT_TRUE(wait_for(
      [&] {
        return server.server().open_connections() == 9 && server.server().connections_waiting_for_head() == 0;
      },
      10s));

  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.6"));
  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.1"));

  gate->open = true;
  EXPECT_TRUE(answered(held));
  EXPECT_TRUE(answered(held_too));
  EXPECT_NE(stream.read_until(": keep-alive").find(": keep-alive"), std::string::npos);
  for (std::size_t i = 0; i < slow.size(); ++i) {
    slow[i]->send(i < 4 ? std::string(99'999, 'y') : "yz");
    EXPECT_TRUE(answered(*slow[i])) << "slow connection " << i << " gave way";
  }
}

// ---- Busy keep-alive clients -----------------------------------------------------------------

struct LoopsCase {
  const char* name;
  unsigned event_loops;
};

void PrintTo(const LoopsCase& c, std::ostream* os) { *os << c.name; }

class BusyKeepAlive : public ::testing::TestWithParam<LoopsCase> {};

// Sends pings on one keep-alive connection until told to stop, opening a new one when the server
// closed it between requests; counts the answers, and the requests left unanswered.
struct PingLoop {
  std::atomic<int> answers{0};
  std::atomic<int> unanswered{0};
  std::atomic<int> reconnections{0};
  void run(std::uint16_t port, const std::atomic<bool>& stop, int at_least) {
    auto c = std::make_unique<RawClient>(port);
    for (int tries = 0; (!stop || answers < at_least) && tries < 20'000; ++tries) {
      c->send(kPing);
      if (answered(*c)) {
        ++answers;
        continue;
      }
      ++unanswered;
      ++reconnections;
      c = std::make_unique<RawClient>(port);
    }
  }
};

// Keep-alive clients busy with pings, and newcomers from three threads, each keeping its last one
// open: the listener never holds more than its cap and the newcomers waiting for a place, and the
// busy clients get all their answers, reconnecting when they gave way between requests.
TEST_P(BusyKeepAlive, NewcomersNeverPassTheCapAndItsHandOvers) {
  ServerOptions options;
  options.max_connections = 8;  // two newcomers may wait for a place
  options.event_loops = GetParam().event_loops;
  TestServer server(admission_router(make_gate()), options);
  std::atomic<bool> stop{false};
  std::vector<PingLoop> busy(4);
  std::vector<std::thread> threads;
  for (auto& loop : busy) threads.emplace_back([&] { loop.run(server.port(), stop, 50); });
  std::atomic<int> newcomers_answered{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 3; ++t) {
    flood.emplace_back([&] {
      std::unique_ptr<RawClient> last;  // waits for a head: the next newcomer has one to replace
      for (int i = 0; i < 100; ++i) {
        auto c = std::make_unique<RawClient>(server.port());
        c->send(kPing);
        if (!answered(*c, 2s)) continue;
        ++newcomers_answered;
        last = std::move(c);
      }
    });
  }
  for (auto& t : flood) t.join();
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_LE(server.server().most_sockets_open(), 10u);
  EXPECT_GT(newcomers_answered, 0) << "no newcomer ever took a place";
  for (auto& loop : busy) EXPECT_GE(loop.answers, 50);
}

// A busy keep-alive client beside connections that have waited far longer for a head: newcomers
// take those, one by one, and the busy client's requests are all answered on its one connection.
TEST_P(BusyKeepAlive, ClientIsNotCutWhileOthersWaitLonger) {
  auto clock = std::make_shared<MovableClock>();
  ServerOptions options;
  options.max_connections = 8;
  options.event_loops = GetParam().event_loops;
  options.clock = clock_of(clock);
  TestServer server(admission_router(make_gate()), options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(idle_client(server, "127.0.0.1"));
  clock->move_on(1h);

  std::atomic<bool> stop{false};
  PingLoop busy;
  std::thread busy_thread([&] { busy.run(server.port(), stop, 100); });
  // In its place before the newcomers come, so that each of them finds an idle one to replace.
  EXPECT_TRUE(wait_for([&] { return busy.answers > 0; }, 10s));
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int i = 0; i < 7; ++i) {
    newcomers.push_back(std::make_unique<RawClient>(server.port()));
    newcomers.back()->send(kPing);
    EXPECT_TRUE(answered(*newcomers.back())) << "newcomer " << i;
  }
  stop = true;
  busy_thread.join();

  EXPECT_EQ(busy.unanswered, 0) << "the busy client was cut";
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->closed_within(5s)) << "idle " << i;
}

// Busy keep-alive clients fill the cap, each a head-waiter of a moment between its requests: a
// fresh client is answered every time, and the busy clients get all their answers, reconnecting
// when one gave way.
TEST_P(BusyKeepAlive, AtTheCapLeaveAFreshClientAnsweredEveryTime) {
  ServerOptions options;
  options.max_connections = 8;
  options.event_loops = GetParam().event_loops;
  TestServer server(admission_router(make_gate()), options);
  std::atomic<bool> stop{false};
  std::vector<PingLoop> busy(8);
  std::vector<std::thread> threads;
  for (auto& loop : busy) threads.emplace_back([&] { loop.run(server.port(), stop, 20); });
  ASSERT_TRUE(wait_for([&] { return server.server().open_connections() == 8; }, 10s));
  int fresh_answered = 0;
  for (int i = 0; i < 20; ++i) {
    if (ping_answered(server.port(), "127.0.0.1")) ++fresh_answered;
  }
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(fresh_answered, 20);
  for (auto& loop : busy) EXPECT_GE(loop.answers, 20);
  EXPECT_LE(server.server().most_sockets_open(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Table, BusyKeepAlive,
                         ::testing::Values(LoopsCase{"SharedIoContext", 0}, LoopsCase{"EventLoops", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Promised places ---------------------------------------------------------------------------

// An admission clock that stands still unless moved: every connection has waited no time at all.
struct StillClock {
  std::atomic<Clock::rep> at{Clock::now().time_since_epoch().count()};
  void move_on(Clock::duration d) { at += d.count(); }
};

std::function<Clock::time_point()> clock_of(const std::shared_ptr<StillClock>& clock) {
  return [clock] { return Clock::time_point(Clock::duration(clock->at.load())); };
}

// Holds the thread of the event loop that runs /block until released.
struct LoopHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> entered{0};
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

Router holding_router(std::shared_ptr<Gate> gate, std::shared_ptr<LoopHold> hold) {
  Router r = admission_router(std::move(gate));
  r.get("/block", [hold](Request&) -> asio::awaitable<Response> {
    ++hold->entered;
    std::unique_lock lock(hold->mutex);
    hold->changed.wait(lock, [&] { return hold->released; });
    co_return Response::text(200, "unblocked");
  });
  return r;
}

bool closes_after_answer(RawClient& c) {
  const auto answer = c.read_response();
  if (!answer || answer->status != 200) return false;
  const std::string* connection = answer->headers.find("connection");
  return connection && iequals(*connection, "close") && c.closed_within(5s);
}

// A cap of 4 on one event loop: connections in handlers, and a keep-alive client A between
// requests; with the clock standing still, nobody has waited at all.
class PromisedPlace : public ::testing::Test {
 protected:
  std::shared_ptr<Gate> gate = make_gate();
  std::shared_ptr<LoopHold> hold = std::make_shared<LoopHold>();
  std::shared_ptr<StillClock> clock = std::make_shared<StillClock>();
  std::optional<TestServer> server;
  std::vector<std::unique_ptr<RawClient>> in_handlers;
  std::unique_ptr<RawClient> a;

  // Three connections in handlers and A, unless `three_held` is false: then the test adds a fourth.
  void start(std::function<bool()> give_way_lost = {}, bool three_held = true) {
    ServerOptions options;
    options.max_connections = 4;  // one newcomer may wait for a promised place
    options.event_loops = 1;
    options.clock = clock_of(clock);
    options.give_way_lost = std::move(give_way_lost);
    server.emplace(holding_router(gate, hold), options);
    const int held = three_held ? 3 : 2;
    for (int i = 0; i < held; ++i) {
      in_handlers.push_back(std::make_unique<RawClient>(server->port()));
      in_handlers.back()->send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    ASSERT_TRUE(wait_for([&] { return gate->entered == held; }, 10s));
    a = idle_client(*server, "127.0.0.1");
  }

  // Waits until `n` newcomers have been promised a place, besides the cap's connections.
  bool promised(std::size_t n) {
    return wait_for([&] { return server->server().most_sockets_open() >= 4 + n; }, 10s);
  }

  void TearDown() override {
    hold->release();
    gate->open = true;
  }
};

// The loop is held by a slow handler while A's next request arrives and a newcomer's choice falls
// on A: once the loop runs again, A's request is answered with "Connection: close" and the newcomer
// is served in its place, never refused for A's head having come.
TEST_F(PromisedPlace, AClientWhoseHeadArrivedIsAnsweredAndTheNewcomerServed) {
  start({}, false);
  RawClient blocker(server->port());
  blocker.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return hold->entered == 1; }, 10s));
  a->send(kPing);
  RawClient newcomer(server->port());
  newcomer.send(kPing);
  ASSERT_TRUE(promised(1));
  hold->release();

  EXPECT_TRUE(answered(blocker));
  EXPECT_TRUE(closes_after_answer(*a)) << "the kept client was cut or kept its place";
  EXPECT_TRUE(answered(newcomer)) << "the newcomer lost the place promised it";
  EXPECT_LE(server->server().most_sockets_open(), 5u);
}

struct PartialHeadCase {
  const char* name;
  const char* begun;  // what A has sent when chosen
  const char* rest;   // what it sends then
  bool answered;      // whether that makes a whole request
};

void PrintTo(const PartialHeadCase& c, std::ostream* os) { *os << c.name; }

class PartialHead : public PromisedPlace, public ::testing::WithParamInterface<PartialHeadCase> {};

// A, chosen with half a head sent, may finish its request within a second of its wait's start: a
// request that comes whole is answered with "Connection: close"; one that does not, head or body,
// is closed. Either way the newcomer is served in A's place.
TEST_P(PartialHead, IsAnsweredWhenTheRequestFinishesWithinASecondElseClosed) {
  start();
  a->send(GetParam().begun);
  RawClient newcomer(server->port());
  newcomer.send(kPing);
  ASSERT_TRUE(promised(1));
  a->send(GetParam().rest);
  if (GetParam().answered) {
    EXPECT_TRUE(closes_after_answer(*a));
  } else {
    EXPECT_TRUE(a->closed_within(10s));
    EXPECT_FALSE(a->read_response(false, 100ms)) << "an unfinished request was answered";
  }
  EXPECT_TRUE(answered(newcomer));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartialHead,
    ::testing::Values(PartialHeadCase{"Finished", "GET /ping HTTP/1.1\r\n", "Host: t\r\n\r\n", true},
                      PartialHeadCase{"HeadNeverFinished", "GET /ping HTTP/1.1\r\n", "Host: t\r\n", false},
                      PartialHeadCase{"BodyFinished", "POST /save HTTP/1.1\r\nHost: t\r\n",
                                      "Content-Length: 4\r\n\r\nabcd", true},
                      PartialHeadCase{"BodyNeverFinished", "POST /save HTTP/1.1\r\nHost: t\r\n",
                                      "Content-Length: 4\r\n\r\nab", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The telling is lost: the newcomer is refused once the bound passes, and A keeps its place and
// is served as ever, while the listener never held more than its cap and that one newcomer.
TEST_F(PromisedPlace, IsBoundedWhenTheChosenConnectionNeverHears) {
  start([] { return true; });
  RawClient newcomer(server->port());
  newcomer.send(kPing);
  ASSERT_TRUE(promised(1));
  EXPECT_TRUE(newcomer.closed_within(10s));
  EXPECT_FALSE(newcomer.read_response(false, 100ms));

  a->send(kPing);
  EXPECT_TRUE(answered(*a)) << "the chosen connection lost its place though the newcomer was refused";
  EXPECT_EQ(server->server().open_connections(), 4u);
  EXPECT_EQ(server->server().most_sockets_open(), 5u);
}

// A, chosen with its head begun, finishes it as a request for an event stream, which runs on: the
// newcomer is refused once the bound passes, and the stream keeps its place.
TEST_F(PromisedPlace, IsBoundedWhenTheChosenRequestBecomesAnEventStream) {
  start();
  a->send("GET /events HTTP/1.1\r\n");
  RawClient newcomer(server->port());
  newcomer.send(kPing);
  ASSERT_TRUE(promised(1));
  a->send("Host: t\r\n\r\n");
  ASSERT_NE(a->read_until(": keep-alive").find(": keep-alive"), std::string::npos);

  EXPECT_TRUE(newcomer.closed_within(10s));
  EXPECT_FALSE(newcomer.read_response(false, 100ms));
  EXPECT_NE(a->read_until(": keep-alive").find(": keep-alive"), std::string::npos) << "the stream was cut";
  EXPECT_EQ(server->server().open_connections(), 4u);
  EXPECT_EQ(server->server().most_sockets_open(), 5u);
}

// While the one hand-over place is taken, the listener accepts no one: a second newcomer waits in
// the listen queue instead of being refused, and is served once the first one's wait has ended.
TEST_F(PromisedPlace, NewcomersWaitInTheListenQueueWhileTheHandOverPlacesAreTaken) {
  auto lost = std::make_shared<std::atomic<int>>(0);
  start([lost] { return (*lost)++ == 0; });  // the first telling is lost
  RawClient first(server->port());
  first.send(kPing);
  ASSERT_TRUE(promised(1));
  RawClient second(server->port());
  second.send(kPing);

  EXPECT_TRUE(first.closed_within(10s));
  EXPECT_TRUE(answered(second, 10s)) << "the second newcomer was refused while the first waited";
  EXPECT_TRUE(a->closed_within(5s)) << "the second newcomer did not take A's place";
  EXPECT_EQ(server->server().most_sockets_open(), 5u);
}

// While the one hand-over place is taken, a connection that closes of itself frees a place: the
// newcomer waiting in the listen queue is served in it at once, not once the first one's wait ends.
TEST_F(PromisedPlace, APlaceFreedByAnyCloseLetsTheListenerAcceptAgain) {
  auto lost = std::make_shared<std::atomic<int>>(0);
  start([lost] { return (*lost)++ == 0; }, false);  // the first telling is lost
  auto b = idle_client(*server, "127.0.0.1");       // the cap's fourth; A came first and is chosen
  RawClient first(server->port());
  first.send(kPing);
  ASSERT_TRUE(promised(1));
  RawClient second(server->port());
  second.send(kPing);
  b.reset();

  EXPECT_TRUE(answered(second, 1s)) << "the second newcomer waited for the first one's wait to end";
  EXPECT_TRUE(first.closed_within(10s));
  EXPECT_EQ(server->server().most_sockets_open(), 5u);
}

// ---- Remote newcomers waiting for a place ----------------------------------------------------

// A cap of 16 (4 hand-over places, 3 of them for remote newcomers, and 4 places kept for loopback)
// whose remote share of 12 three LAN addresses hold with idle keep-alive connections. The first
// `lose` tellings to give way are lost, so that a newcomer keeps its hand-over place until the
// bound, as when the chosen connection's answer runs on.
class RemoteHandOvers : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<int>> lose = std::make_shared<std::atomic<int>>(0);
  std::optional<TestServer> server;
  std::vector<std::unique_ptr<RawClient>> lan;

  void start(int tellings_lost) {
    *lose = tellings_lost;
    ServerOptions options;
    options.max_connections = 16;
    options.counts_as_remote = outside_first_loopback;
    options.give_way_lost = [lose = lose] { return lose->fetch_sub(1) > 0; };
    server.emplace(admission_router(make_gate()), options);
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
      ASSERT_EQ(hold_answered(lan, server->port(), from, 4), 4u);
  }

  // Waits until `n` newcomers have been promised a place, besides the remote share's connections.
  bool promised(std::size_t n) {
    return wait_for([&] { return server->server().most_sockets_open() >= 12 + n; }, 10s);
  }
};

// Three remote newcomers wait for their places: a fourth is closed at once rather than take the
// place kept for loopback, which a loopback newcomer at the cap then takes.
TEST_F(RemoteHandOvers, ARemoteNewcomerPastItsShareIsClosedAtOnceALoopbackOneTakesThePlaceKept) {
  start(3);
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (const char* from : {"127.0.0.10", "127.0.0.11", "127.0.0.12"}) {
    waiting.push_back(std::make_unique<RawClient>(server->port(), SourceAddress{from}));
    waiting.back()->send(kPing);
  }
  ASSERT_TRUE(promised(3));
  RawClient past(server->port(), SourceAddress{"127.0.0.13"});
  past.send(kPing);
  EXPECT_TRUE(past.closed_within(1s)) << "a fourth remote newcomer waited";

  std::vector<std::unique_ptr<RawClient>> local;
  ASSERT_EQ(hold_answered(local, server->port(), "127.0.0.1", 4), 4u);  // the cap is full
  RawClient newcomer(server->port());
  newcomer.send(kPing);
  EXPECT_TRUE(answered(newcomer, 1s)) << "the loopback newcomer found no hand-over place";
  for (auto& w : waiting) EXPECT_TRUE(w->closed_within(10s));
  EXPECT_LE(server->server().most_sockets_open(), 16u + 4u);
}

// Remote newcomers from ever new addresses come again as soon as they are closed, and the chosen
// connections never give way, so that remote newcomers hold their hand-over places all along: a
// loopback client on fresh connections is answered at once each time, in a place kept for it.
TEST_F(RemoteHandOvers, LeaveALoopbackClientOnFreshConnectionsAnsweredAtOnce) {
  start(std::numeric_limits<int>::max());
  std::atomic<bool> stop{false};
  std::vector<std::thread> remote;
  for (int t = 0; t < 4; ++t) {
    remote.emplace_back([&, t] {
      for (int i = 0; !stop && i < 5'000; ++i) {
        const std::string from = "127.0.0." + std::to_string(20 + 20 * t + i % 20);
        RawClient c(server->port(), SourceAddress{from.c_str()});
        c.send(kPing);
        c.read_response(false, 4s);
      }
    });
  }
  ASSERT_TRUE(promised(3));

  int answers = 0;
  for (int i = 0; i < 10; ++i) {
    RawClient local(server->port());
    local.send(kPing);
    if (answered(local, 500ms)) ++answers;
  }
  stop = true;
  for (auto& t : remote) t.join();
  EXPECT_EQ(answers, 10);
  EXPECT_LE(server->server().most_sockets_open(), 16u + 4u);
}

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

// A /64 holds at most half of the cap. Two hosts that have taken it all (idle connections, or
// bodies judged slow) make room for a neighbour inside the /64, never outside it; a host past its
// quarter of the cap is refused.
TEST_P(Ipv6Slash64Share, ItsHostsMakeRoomForTheirNeighbours) {
  auto clock = std::make_shared<MovableClock>();
  ServerOptions options;
  options.max_connections = 20;  // 10 a /64, 5 an address
  options.counts_as_remote = as_ipv6_neighbours;
  options.clock = clock_of(clock);
  TestServer server(admission_router(make_gate()), options);
  RawClient other_network(server.port(), SourceAddress{"127.0.1.2"});
  other_network.send("G");
  ASSERT_TRUE(wait_for([&] { return server.server().connections_waiting_for_head() == 1; }, 10s));
  std::vector<std::unique_ptr<RawClient>> hosts;
  for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
    if (GetParam().slowness == Slowness::Idle) {
      for (std::size_t i = 0; i < 5; ++i) hosts.push_back(idle_client(server, host));
    } else {
      for (std::size_t i = 0; i < 5; ++i)
        hosts.push_back(slow_peer(server, host, GetParam().slowness, hosts.size() + 1, 1));
    }
  }
  EXPECT_FALSE(ping_answered(server.port(), "127.0.0.2")) << "a host took more than its quarter";

  clock->move_on(1h);
  EXPECT_TRUE(ping_answered(server.port(), "127.0.0.4"));
  EXPECT_TRUE(hosts.front()->closed_within(5s));
  other_network.send(std::string(kPing).substr(1));
  EXPECT_TRUE(answered(other_network)) << "a connection outside the /64 gave way";
}

INSTANTIATE_TEST_SUITE_P(Table, Ipv6Slash64Share,
                         ::testing::Values(SlownessCase{"IdleConnections", Slowness::Idle},
                                           SlownessCase{"SlowBodies", Slowness::Body}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::net
