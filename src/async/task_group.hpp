#pragma once
// Long-running background work (reconnect loops, watchers, jobs) that a stop must end: each task runs
// on a strand of its own with a cancellation slot, and `stop` cancels them all and waits for them to
// end, within a bound, so nothing runs on into a stopped service.
//
//   auto tasks = qm::async::TaskGroup::create(io.get_executor());
//   tasks->spawn(reconnect_loop(state));             // false once the stop has begun
//   ...
//   bool all_ended = co_await tasks->stop(std::chrono::seconds(5));
//
// A task sees the stop as operation_aborted from whatever it awaits (timers, sockets, our locks), or
// through `co_await asio::this_coro::cancellation_state`. A task that throws ends like one that
// returned; the group never rethrows.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qm::async {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> create(boost::asio::any_io_executor executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task` at once on its own strand of the group's executor. Once the stop has begun the task
  // is refused: it is destroyed without running and the answer is false.
  bool spawn(boost::asio::awaitable<void> task);

  // Cancels every running task (terminal cancellation) and waits until all have ended or `bound`
  // has passed; true when all ended. Later spawns are refused. Calling it again waits again.
  boost::asio::awaitable<bool> stop(std::chrono::steady_clock::duration bound);

  std::size_t running() const;

 private:
  struct Task;
  struct Stopping;
  explicit TaskGroup(boost::asio::any_io_executor executor);
  void on_task_end(std::uint64_t id);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;  // guards everything below
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks_;
  // Told when the last task ends while a stop waits.
  std::shared_ptr<Stopping> waiting_stop_;
};

}  // namespace qm::async
