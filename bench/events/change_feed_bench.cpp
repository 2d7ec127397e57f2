// Cost of one published change with n open event streams: the publish itself (under the feed's
// lock) and the wake of every subscriber, which reads the event and waits again.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <variant>

#include "events/change_feed.hpp"

namespace {

namespace asio = boost::asio;
using qm::events::ChangeEvent;
using qm::events::ChangeFeed;

asio::awaitable<void> follow(ChangeFeed::Channel::Receiver receiver, std::shared_ptr<std::size_t> received) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (std::holds_alternative<ChangeFeed::Channel::Closed>(next)) co_return;
    ++*received;
  }
}

// `whole`: the publish and every subscriber's wake; otherwise the publish alone, which is what
// holds the feed's lock.
void run_publishes(benchmark::State& state, bool whole) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  auto received = std::make_shared<std::size_t>(0);
  {
    ChangeFeed feed = qm::events::create_change_feed(ChangeFeed::kCapacity);
    for (std::size_t i = 0; i < subscribers; ++i)
      asio::co_spawn(io, follow(feed.subscribe(), received), asio::detached);
    io.poll();  // every subscriber now waits
    for (auto _ : state) {
      qm::events::publish_change(feed, "scene", qm::json::Object{{"objectCount", 3}, {"revision", 7}});
      if (!whole) state.PauseTiming();
      io.restart();
      io.poll();  // each subscriber takes the event and waits again
      if (!whole) state.ResumeTiming();
    }
  }
  io.restart();
  io.run();  // the feed is gone: every subscriber ends
  state.counters["subscribers"] = static_cast<double>(subscribers);
  if (*received != subscribers * static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("lost events");
}

void BM_PublishAndWakeSubscribers(benchmark::State& state) { run_publishes(state, true); }
void BM_PublishOnly(benchmark::State& state) { run_publishes(state, false); }

BENCHMARK(BM_PublishAndWakeSubscribers)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishOnly)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
