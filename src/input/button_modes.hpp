#pragma once
// Button modes on the input path: how a requested mode is read, and the cache of toggle states
// that input events keep per button. A change of a button's mode (or of the registry it came from)
// empties the cache, so every toggle button starts again from off.
//
//   auto mode = parse_button_mode("  Toggle ");          // "toggle"
//   co_await state.button_modes->clear();

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/async_mutex.hpp"

namespace qm::input {

// White space (Unicode) trimmed at both ends, ASCII letters lower-cased; then exactly "momentary"
// or "toggle", else none.
std::optional<std::string> parse_button_mode(std::string_view requested);

class ButtonModeCache {
 public:
  // Forgets the registry signature and every toggle state, under the cache's lock.
  boost::asio::awaitable<void> clear();

  // What the cache holds, for those who read it under its lock.
  struct Contents {
    std::optional<std::string> registry_signature;        // of the registry the states belong to
    std::unordered_map<std::string, bool> toggle_states;  // by button UUID text: on or off
  };
  async::AsyncMutex& lock() { return lock_; }
  Contents& contents() { return contents_; }  // only with lock() held

 private:
  async::AsyncMutex lock_;  // guards contents_
  Contents contents_;
};

}  // namespace qm::input
