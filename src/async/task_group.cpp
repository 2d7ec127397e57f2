#include "async/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

namespace qm::async {

namespace asio = boost::asio;

// A cancellation signal is not thread-safe: it is emitted only on the strand its task runs on.
struct TaskGroup::Task {
  explicit Task(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

// One wait of `stop`: true arrives when the last task ended, false when the bound passed; room for
// both, so neither sender ever waits.
struct TaskGroup::Stopping {
  explicit Stopping(const asio::any_io_executor& executor) : outcome(executor, 2) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> outcome;
};

std::shared_ptr<TaskGroup> TaskGroup::create(asio::any_io_executor executor) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(executor)));
}

TaskGroup::TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(asio::awaitable<void> task) {
  auto entry = std::make_shared<Task>(executor_);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    id = next_id_++;
    tasks_.emplace(id, entry);
  }
  // The completion holds the group, so a group dropped by everyone else still sees its tasks end.
  asio::co_spawn(
      entry->strand, std::move(task),
      asio::bind_cancellation_slot(entry->signal.slot(), [self = shared_from_this(), id](std::exception_ptr) {
        self->on_task_end(id);
      }));
  return true;
}

void TaskGroup::on_task_end(std::uint64_t id) {
  std::shared_ptr<Stopping> told;
  {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
    if (tasks_.empty()) told = std::move(waiting_stop_);
  }
  if (told) told->outcome.try_send(boost::system::error_code{}, true);
}

asio::awaitable<bool> TaskGroup::stop(std::chrono::steady_clock::duration bound) {
  auto stopping = std::make_shared<Stopping>(executor_);
  std::vector<std::shared_ptr<Task>> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (tasks_.empty()) co_return true;
    for (const auto& [id, task] : tasks_) running.push_back(task);
    waiting_stop_ = stopping;
  }
  for (const auto& task : running) {
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }

  asio::steady_timer deadline(executor_, bound);
  deadline.async_wait([stopping](boost::system::error_code error) {
    if (!error) stopping->outcome.try_send(boost::system::error_code{}, false);
  });
  auto [error, all_ended] = co_await stopping->outcome.async_receive(asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
  co_return !error && all_ended;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace qm::async
