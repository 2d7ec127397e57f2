#include "runtime_pairing/pairing_handle.hpp"

namespace qm::runtime_pairing {

boost::asio::awaitable<RuntimePairingState> RuntimePairing::snapshot() const {
  auto reading = co_await lock_.lock_shared();
  co_return state_;
}

boost::asio::awaitable<RuntimePairingStatus> RuntimePairing::status() const {
  auto reading = co_await lock_.lock_shared();
  co_return RuntimePairingStatus::from_state(state_, services.now());
}

boost::asio::awaitable<RuntimePairingStatus> RuntimePairing::replace(RuntimePairingState next) {
  auto writing = co_await lock_.lock();
  state_ = std::move(next);
  co_return RuntimePairingStatus::from_state(state_, services.now());
}

boost::asio::awaitable<bool> RuntimePairing::replace_if(
    RuntimePairingState next, const std::function<bool(const RuntimePairingState&)>& still_current) {
  auto writing = co_await lock_.lock();
  if (!still_current(state_)) co_return false;
  state_ = std::move(next);
  co_return true;
}

}  // namespace qm::runtime_pairing
