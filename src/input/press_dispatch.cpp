#include "input/press_dispatch.hpp"

#include <optional>
#include <string>

namespace qm::input {

struct PressTicket::Slot {
  enum class State { Waiting, Ready, Withdrawn };
  State state = State::Waiting;
  std::chrono::steady_clock::time_point accepted_at;
  std::vector<dispatch::RuntimeCommand> commands;
  std::shared_ptr<const dispatch::HttpDispatcher> dispatcher;
};

std::string press_too_late_message() {
  return "not sent: the button's earlier press did not finish within " +
         std::to_string(kPressWaitLimit.count()) + " s";
}

PressTicket::PressTicket(std::shared_ptr<PressLanes> lanes, std::string key, std::shared_ptr<Slot> slot,
                         TaskSpawner spawn)
    : lanes_(std::move(lanes)), key_(std::move(key)), slot_(std::move(slot)), spawn_(std::move(spawn)) {}

PressTicket::PressTicket(PressTicket&& other) noexcept
    : lanes_(std::move(other.lanes_)),
      key_(std::move(other.key_)),
      slot_(std::move(other.slot_)),
      spawn_(std::move(other.spawn_)) {
  other.lanes_.reset();
  other.slot_.reset();
}

PressTicket& PressTicket::operator=(PressTicket&& other) noexcept {
  if (this != &other) {
    withdraw();
    lanes_ = std::move(other.lanes_);
    key_ = std::move(other.key_);
    slot_ = std::move(other.slot_);
    spawn_ = std::move(other.spawn_);
    other.lanes_.reset();
    other.slot_.reset();
  }
  return *this;
}

PressTicket::~PressTicket() { withdraw(); }

void PressTicket::withdraw() {
  if (!lanes_) return;
  std::shared_ptr<PressLanes> lanes = std::move(lanes_);
  lanes_.reset();
  if (!slot_) return;
  {
    std::lock_guard held(lanes->lock_);
    slot_->state = Slot::State::Withdrawn;
  }
  slot_.reset();
  lanes->kick(key_, spawn_);
}

void PressTicket::fill(std::vector<dispatch::RuntimeCommand> commands,
                       std::shared_ptr<const dispatch::HttpDispatcher> dispatcher) {
  if (!lanes_) return;
  std::shared_ptr<PressLanes> lanes = std::move(lanes_);
  lanes_.reset();
  if (!slot_) {
    spawn_(refuse_press(std::move(commands), std::move(dispatcher), kPressLaneFull));
    return;
  }
  {
    std::lock_guard held(lanes->lock_);
    slot_->commands = std::move(commands);
    slot_->dispatcher = std::move(dispatcher);
    slot_->state = Slot::State::Ready;
  }
  slot_.reset();
  lanes->kick(key_, spawn_);
}

std::shared_ptr<PressLanes> PressLanes::create(std::size_t capacity, Clock now) {
  return std::shared_ptr<PressLanes>(new PressLanes(capacity, std::move(now)));
}

PressTicket PressLanes::reserve(std::string button_key, TaskSpawner spawn) {
  std::lock_guard held(lock_);
  Lane& lane = lanes_[button_key];
  if (lane.tickets.size() >= capacity_) {
    return PressTicket(shared_from_this(), std::move(button_key), nullptr, std::move(spawn));
  }
  auto slot = std::make_shared<PressTicket::Slot>();
  slot->accepted_at = now_();
  lane.tickets.push_back(slot);
  return PressTicket(shared_from_this(), std::move(button_key), std::move(slot), std::move(spawn));
}

std::size_t PressLanes::lanes() const {
  std::lock_guard held(lock_);
  return lanes_.size();
}

void PressLanes::kick(const std::string& key, const TaskSpawner& spawn) {
  {
    std::lock_guard held(lock_);
    auto found = lanes_.find(key);
    if (found == lanes_.end() || found->second.running) return;
    Lane& lane = found->second;
    while (!lane.tickets.empty() && lane.tickets.front()->state == PressTicket::Slot::State::Withdrawn) {
      lane.tickets.pop_front();
    }
    if (lane.tickets.empty()) {
      lanes_.erase(found);
      return;
    }
    if (lane.tickets.front()->state == PressTicket::Slot::State::Waiting) return;
    lane.running = true;
  }
  if (!spawn(run_lane(key))) {
    // Stopping: nothing more is sent; forget the lane so no ticket waits on it.
    std::lock_guard held(lock_);
    lanes_.erase(key);
  }
}

boost::asio::awaitable<void> PressLanes::run_lane(std::string key) {
  // Keeps the lanes alive while the runner works through them.
  std::shared_ptr<PressLanes> self = shared_from_this();
  struct EndGuard {
    PressLanes* lanes;
    const std::string* key;
    bool done = false;
    ~EndGuard() {
      if (done) return;
      // Cancelled mid-task: the service is stopping; drop the lane.
      std::lock_guard held(lanes->lock_);
      lanes->lanes_.erase(*key);
    }
  } ending{this, &key};
  for (;;) {
    std::vector<dispatch::RuntimeCommand> commands;
    std::shared_ptr<const dispatch::HttpDispatcher> dispatcher;
    std::chrono::steady_clock::time_point accepted_at;
    {
      std::lock_guard held(lock_);
      auto found = lanes_.find(key);
      if (found == lanes_.end()) {
        ending.done = true;
        co_return;
      }
      Lane& lane = found->second;
      while (!lane.tickets.empty() && lane.tickets.front()->state == PressTicket::Slot::State::Withdrawn) {
        lane.tickets.pop_front();
      }
      if (lane.tickets.empty()) {
        lanes_.erase(found);
        ending.done = true;
        co_return;
      }
      if (lane.tickets.front()->state == PressTicket::Slot::State::Waiting) {
        // The next press is still being compiled; its fill starts a new runner.
        lane.running = false;
        ending.done = true;
        co_return;
      }
      commands = std::move(lane.tickets.front()->commands);
      dispatcher = std::move(lane.tickets.front()->dispatcher);
      accepted_at = lane.tickets.front()->accepted_at;
      lane.tickets.pop_front();
    }
    if (now_() - accepted_at >= kPressWaitLimit) {
      const std::string why = press_too_late_message();
      co_await refuse_press(std::move(commands), std::move(dispatcher), why);
    } else {
      co_await dispatch::run_input_dispatch_task(std::move(commands), std::move(dispatcher));
    }
  }
}

boost::asio::awaitable<void> refuse_press(std::vector<dispatch::RuntimeCommand> commands,
                                          std::shared_ptr<const dispatch::HttpDispatcher> dispatcher,
                                          std::string_view why) {
  const runtime_pairing::RuntimePairingState pairing = co_await dispatcher->pairing->snapshot();
  if (!pairing.runtime_url || !pairing.controller_id || !pairing.trust_token) co_return;
  for (const dispatch::RuntimeCommand& command : commands) {
    {
      auto holding = co_await dispatcher->tracker->lock.lock();
      dispatcher->tracker->tracker.record_unsent_dispatch(command.dispatch_id, command.graph_revision,
                                                          command.sequence, command.target.object_id,
                                                          command.action.kind);
    }
    dispatcher->diagnostics.append(
        diagnostics::DiagnosticLevel::error, dispatch::kCommandRequestFailed,
        json::Object{{"dispatchId", command.dispatch_id}, {"message", std::string(why)}});
  }
}

}  // namespace qm::input
