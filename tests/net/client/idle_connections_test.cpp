#include "net/client/idle_connections.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace qm::net::detail {
namespace {

using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One end of a connected pair stands for a kept connection; the other is its peer.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()), 0); }
  ~Pair() {
    if (is_open(ends[1])) ::close(ends[1]);
  }
  int kept() const { return ends[0]; }
  int peer() const { return ends[1]; }
  std::array<int, 2> ends{-1, -1};
};

class IdleConnectionsTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{};
  IdleConnections idle{2, 4s, [this] { return now; }};
};

TEST_F(IdleConnectionsTest, GivesBackTheNewestConnectionToTheSamePlaceOnly) {
  Pair older, newer;
  idle.put("a", older.kept());
  idle.put("a", newer.kept());
  EXPECT_EQ(idle.take("b"), std::nullopt);
  EXPECT_EQ(idle.take("a"), newer.kept());
  EXPECT_EQ(idle.take("a"), older.kept());
  EXPECT_EQ(idle.take("a"), std::nullopt);
  ::close(older.kept());
  ::close(newer.kept());
}

TEST_F(IdleConnectionsTest, PastTheCapacityTheLongestIdleIsClosed) {
  Pair first, second, third;
  idle.put("a", first.kept());
  idle.put("a", second.kept());
  idle.put("a", third.kept());
  EXPECT_FALSE(is_open(first.kept()));
  EXPECT_EQ(idle.size(), 2u);
}

TEST_F(IdleConnectionsTest, ConnectionIdleTooLongIsClosedNotGiven) {
  Pair pair;
  idle.put("a", pair.kept());
  now += 4s;
  EXPECT_EQ(idle.take("a"), std::nullopt);
  EXPECT_FALSE(is_open(pair.kept()));
  EXPECT_EQ(idle.size(), 0u);
}

// A peer that closed the connection, or wrote to it unasked, would make the next request fail or
// read a stale answer.
enum class PeerDid { Closed, WroteUnasked };

class IdlePeerTest : public IdleConnectionsTest, public ::testing::WithParamInterface<PeerDid> {};

TEST_P(IdlePeerTest, IsClosedAndAnOlderQuietOneGiven) {
  Pair quiet, spoilt;
  idle.put("a", quiet.kept());
  idle.put("a", spoilt.kept());
  if (GetParam() == PeerDid::Closed) {
    ::close(spoilt.peer());
  } else {
    ASSERT_EQ(::write(spoilt.peer(), "x", 1), 1);
  }
  EXPECT_EQ(idle.take("a"), quiet.kept());
  EXPECT_FALSE(is_open(spoilt.kept()));
  ::close(quiet.kept());
}

INSTANTIATE_TEST_SUITE_P(Cases, IdlePeerTest, ::testing::Values(PeerDid::Closed, PeerDid::WroteUnasked));

TEST(IdleConnections, DestructionClosesWhatIsKept) {
  Pair pair;
  {
    IdleConnections idle(4);
    idle.put("a", pair.kept());
  }
  EXPECT_FALSE(is_open(pair.kept()));
}

}  // namespace
}  // namespace qm::net::detail
