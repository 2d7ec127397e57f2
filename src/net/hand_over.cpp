#include "net/hand_over.hpp"

#include <boost/asio/post.hpp>

namespace qm::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// On `chosen`'s strand: the bound passed with its session still running.
void withdraw_promise(const std::shared_ptr<Server::State>& state, Connection& chosen) {
  std::shared_ptr<Newcomer> newcomer;
  {
    std::lock_guard lock(state->mutex);
    if (!chosen.successor) return;
    newcomer = std::move(chosen.successor);
    state->count_hand_over(newcomer->counted_peer, -1);
    state->take_place(newcomer->counted_peer, -1);
    state->take_place(chosen.counted_peer, +1);
    state->count_socket(-1);
    state->resume_accepting();
  }
  if (chosen.give_way == GiveWay::AfterThisRequest) {
    chosen.give_way = GiveWay::No;
    chosen.request_deadline = Clock::time_point::max();
  }
  refuse(*newcomer);
}

// On `chosen`'s strand, once it was promised away.
void tell_to_give_way(const std::shared_ptr<Server::State>& state, const std::shared_ptr<Connection>& chosen,
                      const Choice& choice) {
  {
    std::lock_guard lock(state->mutex);
    if (!chosen->successor) return;  // its session has ended, and started the newcomer
  }
  chosen->promise_bound.emplace(chosen->socket.get_executor(), kHandOverBound);
  chosen->promise_bound->async_wait(
      [state, weak = std::weak_ptr<Connection>(chosen)](const boost::system::error_code& ec) {
        if (ec) return;
        if (const auto c = weak.lock()) withdraw_promise(state, *c);
      });
  if (state->options.give_way_lost && state->options.give_way_lost()) return;

  const std::uint64_t progress = chosen->progress.load(std::memory_order_acquire);
  ChosenState now;
  now.seen = Connection::stage_of(choice.progress);
  now.moved_on = progress != choice.progress;
  now.stage = Connection::stage_of(progress);
  now.waited = choice.at - choice.since;
  boost::system::error_code ec;
  now.head_begun = chosen->reading_head || (chosen->socket.is_open() && chosen->socket.available(ec) > 0);
  chosen->give_way = how_to_give_way(now);
  if (chosen->give_way == GiveWay::Now) {
    // Whatever read completes after this, its session sees the socket closed and ends.
    chosen->close();
    return;
  }
  // A request still arriving, head or body, must be whole by kSlowHeadAfter after the wait for its
  // head began, as the admission clock counts it: a slow body would otherwise hold the promised place
  // until the bound.
  const Clock::time_point stamped(Clock::duration(chosen->since.load()));
  Clock::time_point began;
  if (now.stage == ConnectionStage::WaitingForHead) {
    began = now.moved_on ? stamped : choice.since;
  } else if (now.stage == ConnectionStage::ReadingBody) {
    const bool head_came_since =
        now.seen == ConnectionStage::WaitingForHead &&
        Connection::request_of(progress) == Connection::request_of(choice.progress) + 1;
    began = head_came_since ? choice.since : stamped;
  } else {
    return;  // the whole request has been read
  }
  chosen->request_deadline = Clock::now() + (began + kSlowHeadAfter - state->now());
  if (chosen->reading_head || now.stage == ConnectionStage::ReadingBody)
    chosen->expires_by(chosen->request_deadline);
}

}  // namespace

void promise_place(const std::shared_ptr<Server::State>& state, const std::shared_ptr<Connection>& chosen,
                   const Choice& choice, std::shared_ptr<Newcomer> newcomer) {
  state->take_place(chosen->counted_peer, -1);
  state->take_place(newcomer->counted_peer, +1);
  state->count_socket(+1);
  state->count_hand_over(newcomer->counted_peer, +1);
  chosen->successor = std::move(newcomer);
  asio::post(chosen->socket.get_executor(),
             [state, chosen, choice] { tell_to_give_way(state, chosen, choice); });
}

std::shared_ptr<Newcomer> fulfil_promise(Server::State& state, Connection& ended) {
  state.resume_accepting();
  if (!ended.successor) {
    state.take_place(ended.counted_peer, -1);
    return nullptr;
  }
  state.count_hand_over(ended.successor->counted_peer, -1);
  return std::move(ended.successor);
}

}  // namespace qm::net
