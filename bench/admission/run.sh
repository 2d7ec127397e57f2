#!/bin/sh
# Slow-peer attacks on the server core, and honest load beside its cap, with clients trying
# meanwhile. Addresses on loopback other than 127.0.0.1 stand for hosts on the LAN (the server
# counts them as remote). Attackers hold connections open cheaply and reconnect whenever one is
# closed; each try of a client must be answered within 2 s. Prints, per row, what got through and
# the row's goal. The clients are in clients.py.
#   bench/admission/run.sh [row] [build-dir]     (default all; build/bench, -DQM_BENCH=ON)
# Attacks:
#   slow-heads     300 connections from 127.0.0.2 sending one byte of a request head a second
#   slow-bodies    5 peers x 64 connections announcing a 100000-byte body, one byte a second
#   slow-readers   5 peers x 64 readers of a 20 MB asset (asset listener) reading a byte a second
#   small-limit    one peer's 16 slow bodies, at a descriptor limit of 64 (a cap of 16)
#   big-bodies     17 connections from one peer announcing a 2 MiB body, one byte a second
#   ipv6-neighbour one IPv6 host's 64 idle connections; a neighbour in its /64 tries (IPv4 peers
#                  seen as ::ffff:127.0.0.x, one /64, since loopback has one IPv6 address)
# Honest load, both listeners in one server process as the service runs them (a cap of 64 per
# listener at the default descriptor limit of 256):
#   busy-load         both listeners under busy keep-alive load above their caps for 20 s
#                     (authoring: 150 loopback + 2 x 64 LAN; assets: 150 loopback + 64 LAN, of
#                     a 32 KB file; wrk plays the loopback clients); "all" runs it at descriptor
#                     limits 256 and 1024
#   fresh-beside-wrk  wrk -c128 (keep-alive) on the authoring /health; a fresh loopback client
#                     opens a new connection a second and asks /health
#   browser-like      beside the same wrk load, a browser on 6 loopback keep-alive connections, a
#                     request every 1 to 2 s on each, 30% POST /api/autosave (100 KB), the rest GET
#                     /health; a GET whose reused connection the server closed before any answer
#                     is retried once on a new connection, a POST is not
#                     (how often a newcomer gets in beside wrk moves with the CPU wrk is left on a
#                     shared machine: compare two builds in alternating runs)
#   keep-alive-crowd  80 loopback keep-alive clients (a request every 0.5 to 1.5 s); a fresh
#                     loopback client saves a scene (100 KB)
#   spread-slow-heads slow heads from 40 LAN addresses x 2; loopback saves
#   busy-peer         one LAN peer's 64 busy keep-alive connections beside 120 LAN addresses x 2
#                     idle ones; loopback saves
#   headset-download  61 loopback downloads of a 50 MB asset at 400 KB/s fill the asset cap; a
#                     headset (one LAN address) downloads it on 3 connections at 4 MB/s each,
#                     while a loopback client asks the asset listener once a second
#   event-streams     4 new event streams from loopback during slow heads from 40 LAN addresses x 2
#   chunked-bodies    three 1 MiB chunked bodies at once from one LAN address, 5 times (limit 1024)
#   chunked-press     a chunked 300-byte POST /v1/input from LAN beside 8 LAN addresses x 2
#                     bodies stalled one byte short of 2 MiB, 10 tries (limit 1024)
#   remote-hand-overs 60 LAN keep-alive connections (6 addresses x 10) send a head's first byte,
#                     the rest 0.8 s later, asking an 8 MiB file, and start again once it is read;
#                     one answered with "Connection: close" (chosen to give way) is left unread
#                     and closed 3 s later; 200 LAN newcomers from 130 addresses ask /health on
#                     fresh connections, giving up after 4 s; for 25 s a loopback client asks a
#                     page, then saves a scene, on a new connection every 0.5 s (authoring
#                     listener alone, limit 256: a cap of 64, 16 hand-over places)
# Environment: NOFILE (the server's descriptor limit, default 1024: a cap of 256 connections;
# small-limit uses 64, the honest-load rows 256 but for the chunked ones), TRIES (30 for the
# attacks, 20 for the honest-load rows), THREADS (2). Needs python3, and wrk for busy-load,
# fresh-beside-wrk and browser-like.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
attack=${1:-all}
build=${2:-$root/build/bench}
threads=${THREADS:-2}

if [ "$attack" = all ]; then
  for a in slow-heads slow-bodies slow-readers small-limit big-bodies ipv6-neighbour; do
    "$0" "$a" "$build"
  done
  NOFILE=256 "$0" busy-load "$build"
  NOFILE=1024 "$0" busy-load "$build"
  for a in fresh-beside-wrk browser-like keep-alive-crowd spread-slow-heads busy-peer headset-download \
    event-streams chunked-bodies chunked-press remote-hand-overs; do
    "$0" "$a" "$build"
  done
  exit 0
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target slow_head_server -j2 >/dev/null
server_bin=$(find "$build" -name slow_head_server -type f | head -n 1)

mode=authoring
nofile=${NOFILE:-1024}
tries=${TRIES:-30}
case $attack in
  slow-readers) mode=asset ;;
  small-limit) nofile=${NOFILE:-64} ;;
  ipv6-neighbour) mode=mapped ;;
  slow-heads | slow-bodies | big-bodies) ;;
  busy-load | fresh-beside-wrk | browser-like | keep-alive-crowd | spread-slow-heads | busy-peer | \
    headset-download | event-streams)
    mode=both nofile=${NOFILE:-256} tries=${TRIES:-20} ;;
  chunked-bodies | chunked-press) mode=both tries=${TRIES:-20} ;;
  remote-hand-overs) nofile=${NOFILE:-256} ;;
  *) echo "unknown row: $attack" >&2; exit 2 ;;
esac
lines=1
[ "$mode" = both ] && lines=2

tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# Both limits, so that the server cannot raise its own.
(ulimit -Sn "$nofile" && ulimit -Hn "$nofile" && exec "$server_bin" "$threads" "$mode") >"$tmp/server.out" 2>&1 &
server_pid=$!
i=0
while [ "$(cat "$tmp/server.out" 2>/dev/null | wc -l)" -lt $lines ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
# The authoring port first: "both" prints it second.
ports=$(head -n $lines "$tmp/server.out" | tac | tr '\n' ' ')
case $ports in
  '' | *[!0-9\ ]*) echo "the server did not start:" >&2; cat "$tmp/server.out" >&2; exit 1 ;;
esac

# shellcheck disable=SC2086 # the ports are words
timeout 180 python3 "$here/clients.py" "$attack" "$nofile" "$tries" "$server_pid" $ports
