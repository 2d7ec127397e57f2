#!/bin/sh
# /health from 127.0.0.1 during a slow-head attack: attackers on other loopback addresses (which
# the server counts as remote hosts) hold connections open by sending one byte of a request head
# per second, and reconnect whenever one is closed. Prints how many of the tries were answered
# within 2 s, and how fast.
#   bench/admission/run.sh [build-dir]      (default build/bench, configured with -DQM_BENCH=ON)
# Environment: NOFILE (the server's descriptor limit, default 1024: a cap of 256 connections),
# ATTACKERS (300), SOURCES (attacking addresses, default 127.0.0.2), TRIES (60), THREADS (2).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/bench}
nofile=${NOFILE:-1024}
attackers=${ATTACKERS:-300}
sources=${SOURCES:-127.0.0.2}
tries=${TRIES:-60}
threads=${THREADS:-2}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target slow_head_server -j2 >/dev/null
server_bin=$(find "$build" -name slow_head_server -type f | head -n 1)

tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# Both limits, so that the server cannot raise its own.
(ulimit -Sn "$nofile" && ulimit -Hn "$nofile" && exec "$server_bin" "$threads") >"$tmp/server.out" 2>&1 &
server_pid=$!
i=0
while [ ! -s "$tmp/server.out" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
port=$(head -n 1 "$tmp/server.out")
case $port in
  '' | *[!0-9]*) echo "the server did not start:" >&2; cat "$tmp/server.out" >&2; exit 1 ;;
esac

python3 - "$port" "$attackers" "$sources" "$tries" <<'PY'
import resource, selectors, socket, statistics, sys, threading, time

port, attackers, sources, tries = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(","), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, attackers + 1024), hard))
head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n" + b"X-Pad: " + b"a" * 4000
stop = threading.Event()
reconnects = [0]

def attack():
    sel = selectors.DefaultSelector()
    conns = {}
    def connect(slot):
        s = socket.socket()
        s.setblocking(False)
        s.bind((sources[slot % len(sources)], 0))
        try:
            s.connect((("127.0.0.1"), port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        conns[slot] = [s, 0]
        sel.register(s, selectors.EVENT_READ, slot)
    for slot in range(attackers):
        connect(slot)
    last_byte = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.1):
            slot = key.data
            s = conns[slot][0]
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                del conns[slot]
                reconnects[0] += 1
                connect(slot)
        for slot in range(attackers):
            if slot not in conns:
                connect(slot)
        if time.monotonic() - last_byte >= 1.0:
            last_byte = time.monotonic()
            for slot, c in list(conns.items()):
                s, sent = c
                try:
                    s.send(head[sent:sent + 1])
                    c[1] = (sent + 1) % len(head)
                except OSError:
                    pass
    for s, _ in conns.values():
        s.close()

t = threading.Thread(target=attack, daemon=True)
t.start()
time.sleep(3)  # every attacking connection in place, mid-head

answered, times = 0, []
for _ in range(tries):
    start = time.monotonic()
    ok = False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            c.settimeout(max(0.01, 2 - (time.monotonic() - start)))
            c.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                left = 2 - (time.monotonic() - start)
                if left <= 0:
                    break
                c.settimeout(left)
                piece = c.recv(4096)
                if not piece:
                    break
                got += piece
            ok = got.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    if ok:
        answered += 1
        times.append((time.monotonic() - start) * 1000)
    time.sleep(max(0, 1 - (time.monotonic() - start)))
stop.set()
t.join()
line = f"/health from 127.0.0.1: {answered} of {tries} answered within 2 s"
if times:
    line += f"; median {statistics.median(times):.1f} ms, slowest {max(times):.1f} ms"
print(line)
where = sources[0] if len(sources) == 1 else f"{len(sources)} addresses ({sources[0]} to {sources[-1]})"
print(f"attack: {attackers} connections from {where}, {reconnects[0]} reconnects after the server closed one")
PY
