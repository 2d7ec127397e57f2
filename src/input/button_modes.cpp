#include "input/button_modes.hpp"

#include "text/unicode.hpp"

namespace qm::input {

std::optional<std::string> parse_button_mode(std::string_view requested) {
  std::string mode(text::trim_white_space(requested));
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mode == "momentary" || mode == "toggle") return mode;
  return std::nullopt;
}

boost::asio::awaitable<void> ButtonModeCache::clear() {
  auto held = co_await lock_.lock();
  contents_.registry_signature.reset();
  contents_.toggle_states.clear();
}

}  // namespace qm::input
