#pragma once
// What input handling keeps to decide button modes: the signature of the registry it last built
// its view of buttons from, and the toggle state of each toggle button. Input handling fills it;
// whatever changes which buttons exist resets it, so the next event rebuilds the view and every
// toggle starts again from off.
//
//   auto holding = co_await state.button_modes->lock.lock();
//   state.button_modes->value.reset();

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/async_mutex.hpp"

namespace qm::registry {
struct ProjectRegistry;
}

namespace qm::input {

// "toggle" or "momentary" for a text that is one of them after trimming Unicode white space and
// lower-casing ASCII letters; none for anything else, the empty text included.
std::optional<std::string> parse_button_mode(std::string_view text);

struct ButtonModeState {
  std::optional<std::string> registry_signature;
  // The installed registry `registry_signature` was last computed from. An installed registry never
  // changes, so while it stays in force its signature need not be rebuilt for every event.
  std::weak_ptr<const registry::ProjectRegistry> signed_registry;
  // Keyed by project UUID and button UUID (lowercase hyphenated, joined by "/"); true is on.
  std::unordered_map<std::string, bool> toggles;

  void reset();
};

struct ButtonModeSlot {
  async::AsyncMutex lock;  // guards `value`; held only for one decision or one reset
  ButtonModeState value;
};

// The reset a workspace switch runs, under the slot's lock, for the slot it keeps alive.
std::function<boost::asio::awaitable<void>()> button_mode_reset(std::shared_ptr<ButtonModeSlot> slot);

}  // namespace qm::input
