#include "host/serve.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "diagnostics/console_log.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "platform/cpus.hpp"

namespace qm::host {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kAssetAnswersFinishBound{2000};

// Which of the three waits finished first, and how.
struct ServeOutcome {
  enum class Source { stop_trigger, authoring_server, asset_server } source;
  std::error_code error;
};

// Three senders at most, so the channel never blocks a sender.
using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ServeOutcome)>;

}  // namespace

void log_service_listening(const ListenAddress& authoring, const ListenAddress& asset) {
  using diagnostics::LogField;
  diagnostics::log_event(diagnostics::LogLevel::info, "quillmere_service::host",
                         "HalvexMR Quillmere service listening",
                         {LogField::display("authoring_address", authoring.to_string()),
                          LogField::display("asset_address", asset.to_string())});
}

asio::awaitable<Expected<void, ProcessError>> serve_until_stopped(
    asio::io_context& io, std::unique_ptr<net::Listener> authoring_listener,
    std::shared_ptr<const net::Router> authoring_router, std::unique_ptr<net::Listener> asset_listener,
    std::shared_ptr<const net::Router> asset_router, StopTrigger& stop) {
  // Shared with callbacks and the trigger wait, which may outlive this frame.
  auto outcomes = std::make_shared<OutcomeChannel>(io, 3);

  net::ServerOptions authoring_options;
  authoring_options.provide_peer_address = true;  // the loopback rule and the rate limit need it
  net::ServerOptions asset_options;
  asset_options.provide_peer_address = false;
  // No answer of the asset listener uses a request body: none is read or held.
  asset_options.read_request_bodies = false;
  // Headsets fetch many small files: an event loop per core serves each connection on one thread,
  // without waking and handing events between the threads of the shared io_context.
  asset_options.event_loops = platform::available_cpus();
  auto authoring = std::make_shared<net::Server>(io, std::move(authoring_listener),
                                                 std::move(authoring_router), authoring_options);
  auto asset =
      std::make_shared<net::Server>(io, std::move(asset_listener), std::move(asset_router), asset_options);

  authoring->start([outcomes](std::error_code error) {
    outcomes->try_send(boost::system::error_code{},
                       ServeOutcome{ServeOutcome::Source::authoring_server, error});
  });
  asset->start([outcomes](std::error_code error) {
    outcomes->try_send(boost::system::error_code{}, ServeOutcome{ServeOutcome::Source::asset_server, error});
  });
  asio::co_spawn(
      io,
      [&stop, outcomes]() -> asio::awaitable<void> {
        co_await stop.wait();
        outcomes->try_send(boost::system::error_code{}, ServeOutcome{ServeOutcome::Source::stop_trigger, {}});
      },
      asio::detached);

  auto [channel_error, first] = co_await outcomes->async_receive(asio::as_tuple(asio::use_awaitable));

  // Both listeners close before anything else; accepted connections live on in their own tasks
  // and are told to finish. Nothing here waits for them; the io_context runs until they end.
  authoring->stop_accepting();
  asset->stop_accepting();
  authoring->shutdown();
  asset->shutdown();
  // The asset listener's own event loops cannot outlive this run: answers in progress get a short
  // while to finish, then what is left is closed.
  asset->end_event_loops(kAssetAnswersFinishBound);

  if (channel_error || first.source == ServeOutcome::Source::stop_trigger || !first.error)
    co_return Expected<void, ProcessError>{};
  co_return Unexpected(ProcessError::os(first.error));
}

}  // namespace qm::host
