#pragma once
// Installs a registry the way a registry writer does, under the writer lock, for tests that need
// a registry other than what registration would build.

#include <optional>

#include "app_state/app_state.hpp"
#include "registry/project_registry.hpp"
#include "support/run_coroutine.hpp"

namespace qm::test {

inline void install_registry(app_state::AppState& state, std::optional<registry::ProjectRegistry> next) {
  run_coroutine([](app_state::AppState& target,
                   std::optional<registry::ProjectRegistry> installed) -> boost::asio::awaitable<bool> {
    auto writing = co_await target.registry->lock_writers();
    target.registry->replace(writing, std::move(installed));
    co_return true;
  }(state, std::move(next)));
}

}  // namespace qm::test
