#pragma once
// The one way to change a slot that mirrors a saved document (mappings, scene, trigger graph).
// The slot's write lock is held across the change, its save and the install; the change sees the
// current value read-only, so it edits a copy, and answers the next value only once that value is
// on disk. A change that fails, before or at its save, leaves the slot exactly as it was, so the
// slot and the file never disagree.
//
//   std::uint64_t revision = 0;
//   auto outcome = co_await app_state::update_slot(*state.scene_slot,
//       [&](const app_state::SceneSlot& current) -> asio::awaitable<Expected<app_state::SceneSlot, ApiError>> {
//         json::Value next = *current.scene;                       // the copy to edit
//         ...
//         auto saved = co_await persistence::save_scene_document(pool, path, next, current.revision);
//         if (!saved) co_return Unexpected(persistence_failure(saved.error()));
//         revision = *saved;
//         co_return app_state::SceneSlot{std::move(next), *saved};
//       });

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_state/app_state.hpp"
#include "expected/expected.hpp"

namespace qm::app_state {

template <class T, class Change>
  requires std::is_invocable_v<Change&, const T&>
auto update_slot(SharedSlot<T>& slot, Change change)
    -> boost::asio::awaitable<Expected<void, typename std::invoke_result_t<Change&, const T&>::value_type::error_type>> {
  using Error = typename std::invoke_result_t<Change&, const T&>::value_type::error_type;
  auto writing = co_await slot.lock.lock();
  const T& current = slot.value;
  auto next = co_await change(current);
  if (!next) co_return Unexpected<Error>(std::move(next).error());
  slot.value = std::move(*next);
  co_return Expected<void, Error>{};
}

}  // namespace qm::app_state
