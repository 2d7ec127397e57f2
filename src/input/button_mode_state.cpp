#include "input/button_mode_state.hpp"

#include "text/unicode.hpp"

namespace qm::input {
namespace {

boost::asio::awaitable<void> reset_slot(std::shared_ptr<ButtonModeSlot> slot) {
  auto resetting = co_await slot->lock.lock();
  slot->value.reset();
}

}  // namespace

std::optional<std::string> parse_button_mode(std::string_view text) {
  std::string mode(text::trim_white_space(text));
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mode == "toggle" || mode == "momentary") return mode;
  return std::nullopt;
}

void ButtonModeState::reset() {
  registry_signature.reset();
  signed_registry.reset();
  toggles.clear();
}

std::function<boost::asio::awaitable<void>()> button_mode_reset(std::shared_ptr<ButtonModeSlot> slot) {
  return [slot = std::move(slot)] { return reset_slot(slot); };
}

}  // namespace qm::input
