#pragma once
// The bytes that request bodies hold across all connections, shared out so that no peer can take
// what others need: a body is charged what its buffer holds as its bytes arrive (an announced length
// costs nothing), one remote address and one remote IPv6 /64 each hold at most an eighth, a quarter
// is kept for peers not counted as remote (the authoring application's saves, which have no eighth),
// and a sixteenth for small bodies (presses, registrations), which bigger bodies never reach.
//
//   BodyBudget budget(32 * 1024 * 1024);
//   BodyBudget::Hold hold(budget, {peer_group, announced_length});
//   if (!hold.grow_to(buffer_capacity)) answer 503;
//   ...                                   // the hold gives its bytes back when it ends

#include <cstddef>
#include <cstdint>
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
    // The length the body announced: small when at most kSmallBodyBytes. None for a chunked body,
    // which is small while it holds at most kSmallBodyBytes and then moves to the general share.
    std::optional<std::uint64_t> announced;
  };

  // One body's bytes; given back when it ends.
  class Hold {
   public:
    Hold(BodyBudget& budget, Holder holder)
        : budget_(budget), holder_(holder), charge_{0, BodyBudget::small_at(holder, 0)} {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    // Holds `bytes` in all; false, holding what it held, when that passes one of its shares.
    bool grow_to(std::size_t bytes);
    void release();
    std::size_t bytes() const { return charge_.bytes; }
    bool small() const { return charge_.small; }

   private:
    friend class BodyBudget;
    struct Charge {
      std::size_t bytes = 0;
      bool small = true;
    };
    BodyBudget& budget_;
    Holder holder_;
    Charge charge_;
  };

  // Whether a body of `holder` could hold `bytes` now. Nothing is taken: the body still takes its
  // bytes as they arrive, and may then find the room gone.
  bool fits(const Holder& holder, std::size_t bytes) const;
  // Bytes held by all bodies.
  std::size_t held() const;

 private:
  using Charge = Hold::Charge;
  static bool small_at(const Holder& holder, std::size_t bytes);
  // Under `mutex_`: whether `holder`, holding `from`, may hold `to` instead.
  bool allows(const Holder& holder, Charge from, Charge to) const;
  // Replaces `from` by `to` for `holder`; false, leaving `from`, when `to` passes one of its shares.
  bool change(const Holder& holder, Charge from, Charge to);

  const std::size_t total_;
  // Guards the counts below; taken each time a body grows or ends.
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t held_remote_ = 0;
  std::size_t held_big_ = 0;
  std::size_t held_remote_big_ = 0;
  // Remote addresses, and IPv6 /64s, holding bytes; those holding none are not kept.
  std::unordered_map<PeerGroup, std::size_t, PeerGroupHash> per_peer_;
  std::unordered_map<PeerGroup, std::size_t, PeerGroupHash> per_network_;
};

}  // namespace qm::net
