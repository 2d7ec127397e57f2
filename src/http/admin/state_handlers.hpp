#pragma once
// Route handlers over the shared application state, for the admin routers:
//
//   StateHandlers handler(std::move(state));
//   router.get(kScenePath, handler(&get_admin_scene));   // get_admin_scene(AppState&, net::Request&)
//
// Each request works on a clone of its own: the handle is shared by every request at once.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app_state/app_state.hpp"
#include "net/handler.hpp"

namespace qm::http {

class StateHandlers {
 public:
  explicit StateHandlers(app_state::AppState state)
      : shared_(std::make_shared<const app_state::AppState>(std::move(state))) {}

  template <class Method>
  net::Handler operator()(Method method) const {
    return [shared = shared_, method](net::Request& req) -> boost::asio::awaitable<net::Response> {
      app_state::AppState request_state = shared->clone();
      co_return co_await method(request_state, req);
    };
  }

 private:
  std::shared_ptr<const app_state::AppState> shared_;
};

}  // namespace qm::http
