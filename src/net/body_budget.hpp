#pragma once
// The bytes that request bodies hold across all connections, shared out so that no peer can take
// what others need: a body takes its bytes as they arrive (an announced length costs nothing),
// one remote peer holds at most an eighth, a quarter is kept for peers not counted as remote (the
// authoring application's saves), and a sixteenth for small bodies (presses, registrations), which
// bigger bodies never reach.
//
//   BodyBudget budget(32 * 1024 * 1024);
//   BodyBudget::Hold hold(budget, {peer_group, announced <= kSmallBodyBytes});
//   if (!hold.grow_to(bytes_so_far)) answer 503;
//   ...                                   // the hold gives its bytes back when it ends

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "net/peer_address.hpp"

namespace qm::net {

// Largest body counted as small.
inline constexpr std::size_t kSmallBodyBytes = 64 * 1024;

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : total_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  struct Holder {
    std::optional<PeerGroup> remote;  // the remote peer's group; none for a peer not counted
    bool small = false;               // announced at most kSmallBodyBytes
  };

  // One body's bytes; given back when it ends.
  class Hold {
   public:
    Hold(BodyBudget& budget, Holder holder) : budget_(budget), holder_(holder) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    // Holds `bytes` in all; false, holding what it held, when that passes one of its shares.
    bool grow_to(std::size_t bytes);
    void release();
    std::size_t bytes() const { return bytes_; }

   private:
    BodyBudget& budget_;
    Holder holder_;
    std::size_t bytes_ = 0;
  };

  // Bytes held by all bodies.
  std::size_t held() const;

 private:
  bool take(const Holder& holder, std::size_t bytes);
  void give_back(const Holder& holder, std::size_t bytes);

  const std::size_t total_;
  // Guards the counts below; taken each time a body grows or ends.
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t held_remote_ = 0;
  std::size_t held_big_ = 0;
  std::size_t held_remote_big_ = 0;
  // Remote peers holding bytes; peers holding none are not kept.
  std::unordered_map<PeerGroup, std::size_t, PeerGroupHash> per_peer_;
};

}  // namespace qm::net
