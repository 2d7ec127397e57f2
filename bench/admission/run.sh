#!/bin/sh
# Slow-peer attacks on the server core, with clients trying meanwhile. Attackers on other loopback
# addresses (which the server counts as remote hosts) hold connections open cheaply, and reconnect
# whenever one is closed; each try of a client must be answered within 2 s. Prints, per attack,
# how many tries of each client were answered, and how fast.
#   bench/admission/run.sh [attack] [build-dir]     (default all; build/bench, -DQM_BENCH=ON)
# Attacks:
#   slow-heads     300 connections from 127.0.0.2 sending one byte of a request head a second
#   slow-bodies    5 peers x 64 connections announcing a 100000-byte body, one byte a second
#   slow-readers   5 peers x 64 readers of a 20 MB asset (asset listener) reading a byte a second
#   small-limit    one peer's 16 slow bodies, at a descriptor limit of 64 (a cap of 16)
#   big-bodies     17 connections from one peer announcing a 2 MiB body, one byte a second
#   ipv6-neighbour one IPv6 host's 64 idle connections; a neighbour in its /64 tries (IPv4 peers
#                  seen as ::ffff:127.0.0.x, one /64, since loopback has one IPv6 address)
# Environment: NOFILE (the server's descriptor limit, default 1024: a cap of 256 connections;
# small-limit uses 64), TRIES (30), THREADS (2).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
attack=${1:-all}
build=${2:-$root/build/bench}
tries=${TRIES:-30}
threads=${THREADS:-2}

if [ "$attack" = all ]; then
  for a in slow-heads slow-bodies slow-readers small-limit big-bodies ipv6-neighbour; do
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
case $attack in
  slow-readers) mode=asset ;;
  small-limit) nofile=${NOFILE:-64} ;;
  ipv6-neighbour) mode=mapped ;;
  slow-heads | slow-bodies | big-bodies) ;;
  *) echo "unknown attack: $attack" >&2; exit 2 ;;
esac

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
while [ ! -s "$tmp/server.out" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
port=$(head -n 1 "$tmp/server.out")
case $port in
  '' | *[!0-9]*) echo "the server did not start:" >&2; cat "$tmp/server.out" >&2; exit 1 ;;
esac

python3 - "$port" "$attack" "$tries" "$nofile" <<'PY'
import resource, selectors, socket, statistics, sys, threading, time

port, attack, tries, nofile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))

def peers(first, count):
    return [f"127.0.0.{first + i}" for i in range(count)]

health = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
def post(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
save = post("/save", b'{"doc":"' + b"s" * 100000 + b'"}')
press = post("/v1/input", b'{"deviceId":"quest-1","buttonId":"b1","eventId":"e","sequence":1}')

# Each attack: (what every attacking connection does, its addresses x connections, the clients).
slow_head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Pad: " + b"a" * 4000
attacks = {
    "slow-heads": ("trickle", slow_head, peers(2, 1), 300,
                   [("/health from 127.0.0.1", "127.0.0.1", health)]),
    "slow-bodies": ("trickle", b"POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"
                    + b"x" * 100000, peers(2, 5), 64,
                    [("/health from 127.0.0.1", "127.0.0.1", health),
                     ("/health from a sixth peer 127.0.0.7", "127.0.0.7", health)]),
    "slow-readers": ("read", b"GET /asset.glb HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", peers(2, 5), 64,
                     [("asset /health from 127.0.0.1", "127.0.0.1", health),
                      ("asset /health from a sixth peer 127.0.0.7", "127.0.0.7", health)]),
    "small-limit": ("trickle", b"POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"
                    + b"x" * 100000, peers(2, 1), 16,
                    [("/health from 127.0.0.1", "127.0.0.1", health),
                     ("save (100 KB) from 127.0.0.1", "127.0.0.1", save),
                     ("/health from another peer 127.0.0.3", "127.0.0.3", health)]),
    "big-bodies": ("trickle", b"POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n"
                   + b"x" * 2097152, peers(2, 1), 17,
                   [("save (100 KB) from 127.0.0.1", "127.0.0.1", save),
                    ("POST /v1/input from another peer 127.0.0.3", "127.0.0.3", press)]),
    "ipv6-neighbour": ("idle", b"", peers(2, 1), 64,
                       [("/health from a neighbour in the /64, ::ffff:127.0.0.3", "127.0.0.3", health),
                        ("/health from 127.0.0.1", "127.0.0.1", health)]),
}
kind, payload, sources, per_source, clients = attacks[attack]
stop = threading.Event()
reconnects = [0]

def run_attack():
    sel = selectors.DefaultSelector()
    conns = {}
    slots = [(src, n) for src in sources for n in range(per_source)]
    def connect(slot):
        s = socket.socket()
        s.setblocking(False)
        if kind == "read":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((slots[slot][0], 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        conns[slot] = [s, 0, False]
        if kind != "read":
            sel.register(s, selectors.EVENT_READ, slot)
    def drop(slot):
        s = conns.pop(slot)[0]
        if kind != "read":
            sel.unregister(s)
        s.close()
        reconnects[0] += 1
    for slot in range(len(slots)):
        connect(slot)
    last_tick = 0.0
    while not stop.is_set():
        if kind == "read":
            time.sleep(0.05)
        for key, _ in sel.select(timeout=0.05) if kind != "read" else []:
            slot = key.data
            try:
                data = conns[slot][0].recv(65536)
            except OSError:
                data = b""
            if not data:
                drop(slot)
        for slot in range(len(slots)):
            if slot not in conns:
                connect(slot)
        if time.monotonic() - last_tick < 1.0:
            continue
        last_tick = time.monotonic()
        for slot, c in list(conns.items()):
            s = c[0]
            try:
                if kind == "trickle":
                    # The head of a body attack goes at once; then one byte a second.
                    head_end = payload.find(b"\r\n\r\n") + 4 if payload.startswith(b"POST") else 0
                    if c[1] < head_end:
                        c[1] += s.send(payload[c[1]:head_end])
                    else:
                        s.send(payload[c[1]:c[1] + 1])
                        c[1] = c[1] + 1 if c[1] + 1 < len(payload) else head_end
                elif kind == "read":
                    if not c[2]:
                        c[1] += s.send(payload[c[1]:])
                        c[2] = c[1] == len(payload)
                    elif s.recv(1, socket.MSG_DONTWAIT) == b"":
                        drop(slot)
            except BlockingIOError:
                pass
            except OSError:
                if slot in conns:
                    drop(slot)
    for c in conns.values():
        c[0].close()

def try_once(source, request):
    start = time.monotonic()
    try:
        c = socket.socket()
        c.bind((source, 0))
        c.settimeout(2)
        c.connect(("127.0.0.1", port))
        with c:
            c.sendall(request)
            got = b""
            while b"\r\n\r\n" not in got:
                left = 2 - (time.monotonic() - start)
                if left <= 0:
                    return None
                c.settimeout(left)
                piece = c.recv(4096)
                if not piece:
                    break
                got += piece
            if got.startswith(b"HTTP/1.1 200") or got.startswith(b"HTTP/1.1 202"):
                return (time.monotonic() - start) * 1000
    except OSError:
        pass
    return None

t = threading.Thread(target=run_attack, daemon=True)
t.start()
time.sleep(3)  # every attacking connection in place

results = {label: [] for label, _, _ in clients}
for _ in range(tries):
    start = time.monotonic()
    for label, source, request in clients:
        ms = try_once(source, request)
        if ms is not None:
            results[label].append(ms)
    time.sleep(max(0, 1 - (time.monotonic() - start)))
stop.set()
t.join()
where = sources[0] if len(sources) == 1 else f"{len(sources)} addresses ({sources[0]} to {sources[-1]})"
print(f"{attack} (descriptor limit {nofile}): {per_source} connections from each of {where}, "
      f"{reconnects[0]} reconnects after the server closed one")
for label, _, _ in clients:
    times = results[label]
    line = f"  {label}: {len(times)} of {tries} answered within 2 s"
    if times:
        line += f"; median {statistics.median(times):.1f} ms, slowest {max(times):.1f} ms"
    print(line)
PY
