#pragma once
// The serve step: both servers run until the stop trigger fires or one of them ends.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "expected/expected.hpp"
#include "host/host_config.hpp"
#include "host/host_run.hpp"
#include "host/process_error.hpp"

namespace boost::asio {
class io_context;
}

namespace qm::net {
class Listener;
class Router;
}  // namespace qm::net

namespace qm::host {

// The one line the host run writes: target "quillmere_service::host", the configured addresses
// (port 0 stays 0), fields authoring_address then asset_address.
void log_service_listening(const ListenAddress& authoring, const ListenAddress& asset);

// On the stop trigger: both listeners close, open connections are told to finish, success.
// When a server ends first, its outcome is the result. Answers in progress on the asset listener
// get a short while to finish; nothing else waits for open connections.
boost::asio::awaitable<Expected<void, ProcessError>> serve_until_stopped(
    boost::asio::io_context& io, std::unique_ptr<net::Listener> authoring_listener,
    std::shared_ptr<const net::Router> authoring_router, std::unique_ptr<net::Listener> asset_listener,
    std::shared_ptr<const net::Router> asset_router, StopTrigger& stop);

}  // namespace qm::host
