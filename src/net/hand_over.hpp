#pragma once
// A newcomer that finds no place under the cap is promised the place of one chosen connection,
// which gives way for it. The two pass through these states, and only the functions below move
// them (the promise under the server's mutex, the giving way on the chosen connection's strand):
//
//   promise_place     the chosen connection's place now belongs to the newcomer, which waits with
//                     its socket open; the connection is told how to give way (how_to_give_way):
//                     it closes at once, or after answering, with "Connection: close", the request
//                     whose head it has begun or read; a request not whole within kSlowHeadAfter of
//                     the wait for its head is closed unanswered.
//   fulfil_promise    the chosen connection's session has ended: the newcomer starts in its place.
//   withdraw_promise  kHandOverBound passed first (a long handler, a download, an event stream, a
//                     telling lost): the newcomer is refused and the place is the connection's
//                     again, which no longer gives way unless it was closing anyway.
//
// A promise is kept: nothing the chosen connection does meanwhile makes its newcomer choose again
// or be refused before the bound. Remote newcomers wait at most limits.remote_hand_overs at once.
// While every hand-over place is taken, one at least by a loopback newcomer, and no place is free,
// the listener accepts no one (accepting_pauses), so that newcomers wait in the kernel's listen
// queue rather than be refused. Not for use outside src/net/.

#include <chrono>
#include <cstdint>
#include <memory>

#include "net/server_state.hpp"

namespace qm::net {

// What the accept loop saw of the chosen connection.
struct Choice {
  std::uint64_t progress = 0;                   // its progress value when chosen
  std::chrono::steady_clock::time_point since;  // its `since` then, on the admission clock
  std::chrono::steady_clock::time_point at;     // the admission clock at the choice
};

// Under the server's mutex: gives `chosen`'s place to `newcomer` and tells `chosen` to give way.
void promise_place(const std::shared_ptr<Server::State>& state, const std::shared_ptr<Connection>& chosen,
                   const Choice& choice, std::shared_ptr<Newcomer> newcomer);

// Under the server's mutex, as `ended`'s session ends: the newcomer promised its place, which
// starts now; none when none was, and its place is then given back. Either frees a place or a
// hand-over place, which ends the accept loop's pause.
std::shared_ptr<Newcomer> fulfil_promise(Server::State& state, Connection& ended);

}  // namespace qm::net
