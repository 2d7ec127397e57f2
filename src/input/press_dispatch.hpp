#pragma once
// One lane per button for the dispatch tasks of its presses: a button's commands reach the
// runtime in the order its events passed the guard, and its next task starts only when the one
// before it has ended. Presses of different buttons do not wait for each other.
//
//   PressTicket ticket = lanes->reserve(button_key, spawn);  // right after the guard accepts
//   ...
//   ticket.fill(std::move(commands), dispatcher);             // or drop it: the lane moves on
//
// A lane holds at most `capacity` tickets. A press past the cap is not posted, nor is a press
// whose turn comes when kPressWaitLimit has passed since it was accepted: a show must not play a
// press seconds late behind a stalled runtime. Each command of such a press is recorded in the
// tracker (timed out at its next summary) and logged as a failed request, so it shows as failed
// rather than vanishing. A press whose commands started posting posts them all.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch/http_dispatcher.hpp"
#include "dispatch/runtime_command.hpp"

namespace qm::input {

inline constexpr std::size_t kPressLaneCapacity = 64;
inline constexpr std::string_view kPressLaneFull = "the button's dispatch queue is full";
// As long as the runtime is given to answer one command.
inline constexpr std::chrono::seconds kPressWaitLimit{5};
// Why a press was not sent when its turn came too late; it names kPressWaitLimit.
std::string press_too_late_message();

// Starts a background task (the shared task group's spawn); false once the service is stopping.
using TaskSpawner = std::function<bool(boost::asio::awaitable<void>)>;

class PressLanes;

class PressTicket {
 public:
  PressTicket() = default;
  PressTicket(PressTicket&& other) noexcept;
  PressTicket& operator=(PressTicket&& other) noexcept;
  PressTicket(const PressTicket&) = delete;
  PressTicket& operator=(const PressTicket&) = delete;
  ~PressTicket();  // an unfilled ticket is withdrawn, so the presses after it go on

  // Hands the press's commands (possibly none) to its lane.
  void fill(std::vector<dispatch::RuntimeCommand> commands,
            std::shared_ptr<const dispatch::HttpDispatcher> dispatcher);

 private:
  friend class PressLanes;
  struct Slot;
  PressTicket(std::shared_ptr<PressLanes> lanes, std::string key, std::shared_ptr<Slot> slot,
              TaskSpawner spawn);
  void withdraw();

  std::shared_ptr<PressLanes> lanes_;
  std::string key_;
  std::shared_ptr<Slot> slot_;  // none for a press past the cap
  TaskSpawner spawn_;
};

class PressLanes : public std::enable_shared_from_this<PressLanes> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` stamps each press when it is accepted and tells its age when its turn comes.
  static std::shared_ptr<PressLanes> create(std::size_t capacity = kPressLaneCapacity,
                                            Clock now = &std::chrono::steady_clock::now);

  PressTicket reserve(std::string button_key, TaskSpawner spawn);

  // Lanes with tickets waiting or a task running; an idle lane is dropped.
  std::size_t lanes() const;

 private:
  friend class PressTicket;
  PressLanes(std::size_t capacity, Clock now) : capacity_(capacity), now_(std::move(now)) {}

  struct Lane {
    std::deque<std::shared_ptr<PressTicket::Slot>> tickets;
    bool running = false;
  };
  // Starts the lane's runner when its front ticket is settled and none runs.
  void kick(const std::string& key, const TaskSpawner& spawn);
  boost::asio::awaitable<void> run_lane(std::string key);

  const std::size_t capacity_;
  const Clock now_;
  mutable std::mutex lock_;  // guards lanes_; held only for queue bookkeeping
  std::unordered_map<std::string, Lane> lanes_;
};

// Records each command in the tracker as never sent and logs the request-failure entry for it
// with `why`, for a press that is not posted; nothing when the pairing is incomplete, as for a
// press that would have been sent.
boost::asio::awaitable<void> refuse_press(std::vector<dispatch::RuntimeCommand> commands,
                                          std::shared_ptr<const dispatch::HttpDispatcher> dispatcher,
                                          std::string_view why);

}  // namespace qm::input
