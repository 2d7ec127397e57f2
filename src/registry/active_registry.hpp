#pragma once
// The registry in force: a watch channel that always holds the latest ProjectRegistry or none,
// and the one lock that every writer of registries takes. A registry once installed never changes:
// a change installs a new one, so readers may share the installed one instead of copying it.
//
//   auto writing = co_await active.lock_writers();      // before loading or taking a snapshot
//   auto refreshed = co_await refresh_registry_from_ifx(writing, pool, ifx, registry_doc);
//   if (refreshed) active.replace(writing, *refreshed); // then publish, still holding `writing`
//
// Why one lock: the watcher, reconcile, the button-mode change, reporter registration and the
// workspace switch each load (or snapshot), change and save a registry. Run at once, each would
// compute its revision from what it loaded and the last save would silently undo the others.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "async/async_mutex.hpp"
#include "async/watch.hpp"
#include "registry/project_registry.hpp"

namespace qm::registry {

using RegistryWriterGuard = async::AsyncMutex::Guard;

class ActiveRegistry {
 public:
  // None while no registry is in force.
  using Current = std::shared_ptr<const ProjectRegistry>;
  using Channel = async::Watch<Current>;

  explicit ActiveRegistry(std::optional<ProjectRegistry> initial);
  ActiveRegistry(const ActiveRegistry&) = delete;
  ActiveRegistry& operator=(const ActiveRegistry&) = delete;

  // The registry in force, shared rather than copied, or none; what it points to never changes.
  Current current() const { return receiver_.borrow(); }

  // A full copy of the registry in force, or none, for a caller that changes it.
  std::optional<ProjectRegistry> snapshot() const;

  // Held from the load or snapshot a change starts from until it is saved, installed and published.
  boost::asio::awaitable<RegistryWriterGuard> lock_writers() { return writers_.lock(); }

  // Installs `next` in place of the registry in force and gives back the one it replaced. Only a
  // writer holding the lock may do so.
  Current replace(const RegistryWriterGuard& writing, std::optional<ProjectRegistry> next);

  // A receiver that learns of each replacement.
  Channel::Receiver subscribe() const { return receiver_; }

 private:
  explicit ActiveRegistry(std::pair<Channel::Sender, Channel::Receiver> ends)
      : sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}

  async::AsyncMutex writers_;
  Channel::Sender sender_;
  Channel::Receiver receiver_;
};

}  // namespace qm::registry
