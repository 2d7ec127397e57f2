#pragma once
// Runs one coroutine to its end on a fresh I/O context, for tests of asynchronous code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace qm::test {

template <class T>
T run_coroutine(boost::asio::awaitable<T> task, int threads = 1) {
  boost::asio::io_context io(threads);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace qm::test
