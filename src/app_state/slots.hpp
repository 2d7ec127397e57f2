#pragma once
// The lock-guarded slots the shared state is made of, apart from the state itself so that a
// subsystem can take the few slots it works on without the whole record.

#include <cstdint>
#include <optional>

#include "async/async_mutex.hpp"
#include "async/async_shared_mutex.hpp"
#include "json/value.hpp"

namespace qm::app_state {

// A value behind an awaitable read-write lock; the lock guards `value` and is held across a save.
template <class T>
struct SharedSlot {
  async::AsyncSharedMutex lock;
  T value;
};

// A value behind an awaitable mutex.
template <class T>
struct MutexSlot {
  async::AsyncMutex lock;
  T value;
};

struct SceneSlot {
  std::optional<json::Value> scene;  // none while no scene.doc exists
  std::uint64_t revision = 0;
};

}  // namespace qm::app_state
