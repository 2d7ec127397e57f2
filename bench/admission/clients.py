"""The clients of run.sh: attackers and honest load against slow_head_server, and the tries that
measure what still gets through. Every peer but 127.0.0.1 stands for a host on the LAN.
    clients.py ROW NOFILE TRIES SERVER_PID AUTHORING_PORT [ASSET_PORT]
"""
import collections, heapq, os, random, re, resource, selectors, signal, socket, statistics, subprocess, sys, threading, time

row, nofile, tries, server_pid, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
asset_port = int(sys.argv[6]) if len(sys.argv) > 6 else None
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
cap = max(nofile // 4, 16)

def peers(first, count):
    return [f"127.0.0.{first + i}" for i in range(count)]

def get(path, keep_alive=False):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + ("" if keep_alive else "Connection: close\r\n") + "\r\n").encode()
health = get("/health")
def post(path, body, keep_alive=False):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ("" if keep_alive else "Connection: close\r\n")
            + f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
def post_chunked(path, body, chunk):
    pieces = b"".join(f"{len(body[i:i + chunk]):x}\r\n".encode() + body[i:i + chunk] + b"\r\n"
                      for i in range(0, len(body), chunk))
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            f"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode() + pieces + b"0\r\n\r\n"
scene = b'{"doc":"' + b"s" * 100000 + b'"}'
save = post("/save", scene)
press_body = b'{"deviceId":"quest-1","buttonId":"b1","eventId":"e","sequence":1}'
press = post("/v1/input", press_body)
slow_head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Pad: " + b"a" * 4000

def try_once(source, request, to_port=None, limit=2.0, pace=None):
    """Milliseconds until a 200 or 202 answer's head came on a fresh connection; None otherwise.
    The request goes at once, or at `pace` bytes a second as over a slower link."""
    start = time.monotonic()
    try:
        c = socket.socket()
        c.bind((source, 0))
        c.settimeout(limit)
        c.connect(("127.0.0.1", to_port or port))
        with c:
            if pace:
                for i in range(0, len(request), 16384):
                    c.sendall(request[i:i + 16384])
                    time.sleep(16384 / pace)
            else:
                c.sendall(request)
            got = b""
            while b"\r\n\r\n" not in got:
                left = limit - (time.monotonic() - start)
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

def read_answer(c, start, limit, got=None):
    """Reads one whole answer (content-length framed) from `c` within `limit` seconds of `start`;
    returns its head, in lower case. Raises socket.timeout when the time runs out first, and
    ConnectionResetError when the connection closes; `got`, a bytearray, keeps what came."""
    got = bytearray() if got is None else got
    head, length = None, None
    while length is None or len(got) < len(head) + 4 + length:
        left = limit - (time.monotonic() - start)
        if left <= 0:
            raise socket.timeout()
        c.settimeout(left)
        piece = c.recv(65536)
        if not piece:
            raise ConnectionResetError()
        got += piece
        if length is None:
            head_end = got.find(b"\r\n\r\n")
            if head_end >= 0:
                head = got[:head_end].decode("latin-1").lower()
                found = re.search(r"\r\ncontent-length: *(\d+)", head)
                length = int(found.group(1)) if found else 0
    return head

def answered_line(label, times, of):
    line = f"  {label}: {len(times)} of {of} answered within 2 s"
    if times:
        line += f"; median {statistics.median(times):.1f} ms, slowest {max(times):.1f} ms"
    return line

def tries_each_second(clients, count):
    """Each client's request once a second, `count` times; the times of those answered."""
    results = {label: [] for label, _, _ in clients}
    for _ in range(count):
        start = time.monotonic()
        for label, source, request in clients:
            ms = try_once(source, request)
            if ms is not None:
                results[label].append(ms)
        time.sleep(max(0, 1 - (time.monotonic() - start)))
    return results

# ---------------------------------------------------------------------------------------------
# The slow-peer attacks: (what every attacking connection does, its addresses x connections, the
# clients).
slow_body = b"POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100000
attacks = {
    "slow-heads": ("trickle", slow_head, peers(2, 1), 300,
                   [("/health from 127.0.0.1", "127.0.0.1", health)]),
    "slow-bodies": ("trickle", slow_body, peers(2, 5), 64,
                    [("/health from 127.0.0.1", "127.0.0.1", health),
                     ("/health from a sixth peer 127.0.0.7", "127.0.0.7", health)]),
    "slow-readers": ("read", b"GET /asset.glb HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", peers(2, 5), 64,
                     [("asset /health from 127.0.0.1", "127.0.0.1", health),
                      ("asset /health from a sixth peer 127.0.0.7", "127.0.0.7", health)]),
    "small-limit": ("trickle", slow_body, peers(2, 1), 16,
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

def attack_row():
    kind, payload, sources, per_source, clients = attacks[row]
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

    t = threading.Thread(target=run_attack, daemon=True)
    t.start()
    # Every attacking connection in place, and old enough for a slow body or answer to be judged
    # slow (5 s).
    time.sleep(6)
    results = tries_each_second(clients, tries)
    stop.set()
    t.join()
    where = sources[0] if len(sources) == 1 else f"{len(sources)} addresses ({sources[0]} to {sources[-1]})"
    print(f"{row} (descriptor limit {nofile}): {per_source} connections from each of {where}, "
          f"{reconnects[0]} reconnects after the server closed one")
    for label, _, _ in clients:
        print(answered_line(label, results[label], tries))
    print(f"  Goal: {tries} of {tries} for every client")

if row in attacks:
    attack_row()
    sys.exit(0)

# ---------------------------------------------------------------------------------------------
# Honest load beside the cap: many connections driven by one selector loop, each a small state
# machine, counted per group.

class Group:
    def __init__(self, label):
        self.label = label
        self.status = collections.Counter()  # complete answers by status
        self.refused = 0   # closed by the server before any answer on the connection
        self.closed = 0    # closed by the server between answers, or after holding on
        self.cut = 0       # closed by the server in the middle of an answer
        self.gave_up = 0   # closed by the client, no answer having come in time
        self.told_to_close = 0  # answers that said "Connection: close"

    def answers(self):
        return sum(self.status.values())

    def summary(self):
        codes = ", ".join(f"{n} x {code}" for code, n in sorted(self.status.items())) or "none"
        line = (f"  {self.label}: answers {codes}; {self.refused} connections refused before an answer, "
                f"{self.closed} closed between answers or while waiting, {self.cut} cut in an answer")
        if self.gave_up:
            line += f"; gave up on {self.gave_up} unanswered"
        if self.told_to_close:
            line += f"; {self.told_to_close} answers said Connection: close"
        return line

class Conn:
    """One client connection slot. It sends `request` (all at once, or a byte a second with
    trickle), reads the answers (at most `rate` bytes a second), and after each answer sends the
    request again after `think` seconds (None: it holds on and sends nothing more). A connection
    the server closes is opened again after `reconnect` seconds, or left closed with None, or
    once `answers_wanted` answers have come. With `split`, the request's first byte goes at once and
    the rest `split` seconds later; with `hold_closed`, an answer that says "Connection: close" is
    not read, and the connection is closed `hold_closed` seconds later and opened again; with
    `give_up`, a new connection with no answer after `give_up` seconds is closed and opened again."""

    def __init__(self, load, group, source, to_port, request, think=None, rate=None, trickle=False,
                 reconnect=0.1, answers_wanted=None, split=None, hold_closed=None, give_up=None):
        self.load, self.group, self.source, self.to_port = load, group, source, to_port
        self.request, self.think, self.rate, self.trickle = request, think, rate, trickle
        self.reconnect, self.answers_wanted = reconnect, answers_wanted
        self.split, self.hold_closed, self.give_up = split, hold_closed, give_up
        self.sock = None
        self.answered = 0  # in all, over the slot's connections
        self.open_since = None  # event streams: when the head came
        self.generation = 0  # of the slot's connections; timers of an earlier one lapse
        self.wake_pending = False

    # -- connection
    def connect(self):
        s = socket.socket()
        s.setblocking(False)
        if self.rate:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        try:
            s.bind((self.source, 0))
            s.connect(("127.0.0.1", self.to_port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            self.load.at(time.monotonic() + (self.reconnect or 0.1), self.connect)
            return
        self.sock = s
        self.generation += 1
        self.on_this = 0          # answers on this connection
        self.head = b""           # the answer head read so far
        self.body_left = None     # bytes of the answer's body still to come; None: reading a head
        self.stream = False
        self.out, self.sent = b"", 0
        self.registered = None
        self.holding = False      # an answer said "Connection: close" and is left unread
        if self.give_up is not None:
            self.load.at(time.monotonic() + self.give_up, self.maybe_give_up, self.generation)
        self.start_request()

    def start_request(self):
        self.out, self.sent = self.request, 0
        self.read_since, self.read_bytes = time.monotonic(), 0
        if self.trickle:
            self.load.at(time.monotonic(), self.trickle_byte, self.generation)
        if self.split is not None:
            self.out = self.request[:1]
            self.load.at(time.monotonic() + self.split, self.send_rest, self.generation)
        self.update()

    def send_rest(self, generation):
        if self.sock is not None and self.generation == generation:
            self.out = self.request
            self.update()

    def maybe_give_up(self, generation):
        if self.sock is not None and self.generation == generation and self.on_this == 0:
            self.group.gave_up += 1
            self.drop()
            self.load.at(time.monotonic() + (self.reconnect or 0.1), self.connect)

    def let_go(self, generation):
        if self.sock is not None and self.generation == generation:
            self.drop()
            self.load.at(time.monotonic() + (self.reconnect or 0.1), self.connect)

    def update(self):
        """Registers for what the connection waits on now."""
        if self.sock is None:
            return
        events = 0
        if self.sent < len(self.out) and not self.trickle:
            events |= selectors.EVENT_WRITE
        if not self.holding and not self.throttled():
            events |= selectors.EVENT_READ
        if events == self.registered:
            return
        if self.registered:
            self.load.sel.unregister(self.sock)
        if events:
            self.load.sel.register(self.sock, events, self)
        self.registered = events or None

    def throttled(self):
        if not self.rate:
            return False
        ahead = self.read_bytes - self.rate * (time.monotonic() - self.read_since)
        if ahead < 16384:
            return False
        if not self.wake_pending:
            self.wake_pending = True
            self.load.at(time.monotonic() + ahead / self.rate, self.wake)
        return True

    def wake(self):
        self.wake_pending = False
        self.update()

    def send_some(self, most):
        """Sends up to `most` bytes of the request; False when the connection is gone."""
        try:
            self.sent += self.sock.send(self.out[self.sent:self.sent + most])
        except BlockingIOError:
            pass
        except OSError:
            self.gone()
            return False
        return True

    def trickle_byte(self, generation):
        if self.sock is None or self.generation != generation or self.sent >= len(self.out):
            return
        if self.send_some(1):
            self.load.at(time.monotonic() + 1.0, self.trickle_byte, generation)

    def gone(self):
        """The server closed the connection (or it broke)."""
        if self.stream or self.head or self.body_left:
            self.group.cut += 1
        elif self.on_this == 0 and (self.think is not None or self.give_up is not None):
            # It wanted an answer; one that holds on with none wanted was closed while waiting.
            self.group.refused += 1
        else:
            self.group.closed += 1
        self.drop()
        if self.reconnect is not None and not self.finished():
            self.load.at(time.monotonic() + self.reconnect, self.connect)

    def drop(self):
        if self.sock is None:
            return
        if self.registered:
            self.load.sel.unregister(self.sock)
        self.sock.close()
        self.sock, self.registered = None, None

    def finished(self):
        return self.answers_wanted is not None and self.answered >= self.answers_wanted

    # -- events
    def on_event(self, mask):
        if self.sock is None:
            return
        if mask & selectors.EVENT_WRITE and not self.send_some(262144):
            return
        if mask & selectors.EVENT_READ:
            want = 262144
            if self.rate:
                want = max(1, min(want, int(self.rate * (time.monotonic() - self.read_since)) - self.read_bytes + 16384))
            try:
                data = self.sock.recv(want)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                self.gone()
                return
            self.read_bytes += len(data)
            self.take(data)
        self.update()

    def take(self, data):
        while data and self.sock is not None:
            if self.stream:
                return  # event stream frames: only whether it stays open counts
            if self.body_left is None:
                self.head += data
                end = self.head.find(b"\r\n\r\n")
                if end < 0:
                    return
                head, data = self.head[:end].decode("latin-1").lower(), self.head[end + 4:]
                self.head = b""
                self.status = int(head[9:12])
                if self.status == 100:
                    continue
                if self.hold_closed is not None and "\r\nconnection: close" in head:
                    self.group.told_to_close += 1
                    self.holding = True
                    self.load.at(time.monotonic() + self.hold_closed, self.let_go, self.generation)
                    return
                if "transfer-encoding: chunked" in head:
                    self.stream = True
                    self.group.status[self.status] += 1
                    self.open_since = time.monotonic()
                    return
                length = 0
                for line in head.split("\r\n"):
                    if line.startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                self.body_left = length
            used = min(len(data), self.body_left)
            self.body_left -= used
            data = data[used:]
            if self.body_left == 0:
                self.answer_done()

    def answer_done(self):
        self.body_left = None
        self.group.status[self.status] += 1
        self.on_this += 1
        self.answered += 1
        if self.finished():
            self.drop()
        elif self.think is None:
            pass  # holds on: the next close is the server's
        elif self.think == 0:
            self.start_request()
        else:
            self.out, self.sent = b"", 0
            self.load.at(time.monotonic() + random.uniform(*self.think), self.again, self.generation)

    def again(self, generation):
        if self.sock is not None and self.generation == generation:
            self.start_request()

class Load:
    """Runs its connections on one thread until stopped."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.timers = []
        self.seq = 0
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.slots = []

    def at(self, when, action, *args):
        with self.lock:
            self.seq += 1
            heapq.heappush(self.timers, (when, self.seq, action, args))

    def add(self, group, sources, per_source, to_port, request, **kw):
        for source in sources:
            for _ in range(per_source):
                conn = Conn(self, group, source, to_port, request, **kw)
                self.slots.append(conn)
                self.at(time.monotonic(), conn.connect)
        return group

    def start(self):
        self.thread.start()

    def run(self):
        while not self.stop_event.is_set():
            with self.lock:
                wait = 0.05 if not self.timers else max(0.0, min(0.05, self.timers[0][0] - time.monotonic()))
            if self.sel.get_map():
                for key, mask in self.sel.select(timeout=wait):
                    key.data.on_event(mask)
            else:
                time.sleep(wait)
            now = time.monotonic()
            while True:
                with self.lock:
                    if not self.timers or self.timers[0][0] > now:
                        break
                    _, _, action, args = heapq.heappop(self.timers)
                action(*args)
        for conn in self.slots:
            conn.drop()

    def stop(self):
        self.stop_event.set()
        self.thread.join(timeout=10)

class Descriptors:
    """The server's open descriptors, sampled every 20 ms; the peak."""

    def __init__(self):
        self.peak = 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_event.wait(0.02):
            try:
                self.peak = max(self.peak, len(os.listdir(f"/proc/{server_pid}/fd")))
            except OSError:
                pass

    def stop(self):
        self.stop_event.set()
        self.thread.join()
        return f"  server descriptors: peak {self.peak} of the limit {nofile}"

def heading(text):
    print(f"{row} (descriptor limit {nofile}, cap {cap} per listener): {text}")

def share(part, whole):
    return f"{100.0 * part / whole:.1f}%" if whole else "n/a"

def wrk(to_port, path, connections, seconds, threads=1):
    """Busy keep-alive clients from 127.0.0.1, as fast as the answers come: wrk."""
    return subprocess.Popen(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                             f"http://127.0.0.1:{to_port}{path}"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

def wrk_figures(process):
    out = process.communicate(timeout=60)[0]
    def number(pattern):
        found = re.search(pattern, out)
        return int(found.group(1)) if found else 0
    # wrk counts a connection the server closed (refused at the cap, or closed between answers)
    # as a read error, and reconnects.
    return number(r"(\d+) requests in"), number(r"Non-2xx or 3xx responses: (\d+)"), number(r"read (\d+)")

def busy_load(seconds=20):
    load = Load()
    lan = [load.add(Group(f"authoring: busy keep-alive from LAN {a}"), [a], 64, port, get("/health", True), think=0)
           for a in ("127.0.0.2", "127.0.0.3")]
    asset_lan = load.add(Group("assets: busy keep-alive from LAN 127.0.0.4"), ["127.0.0.4"], 64, asset_port,
                         get("/small.glb", True), think=0)
    fds = Descriptors()
    load.start()
    local = wrk(port, "/health", 150, seconds)
    asset_local = wrk(asset_port, "/small.glb", 150, seconds)
    local, asset_local = wrk_figures(local), wrk_figures(asset_local)
    load.stop()
    heading(f"both listeners under busy keep-alive load for {seconds} s "
            "(authoring: 150 loopback + 2 x 64 LAN; assets: 150 loopback + 64 LAN; 32 KB files)")
    for g in lan + [asset_lan]:
        print(g.summary())
    for label, (answers, failed, closed) in (("authoring", local), ("assets", asset_local)):
        print(f"  {label}: busy keep-alive from loopback (wrk): {answers} answers, {failed} not 2xx; "
              f"{closed} connections closed by the server (refused at the cap, or between answers)")
    answers = asset_local[0] + asset_lan.answers()
    unavailable = asset_local[1] + asset_lan.status[503]
    print(fds.stop())
    print(f"  asset answers 503: {unavailable} of {answers} ({share(unavailable, answers)}); apart, asset "
          f"connections the server closed: {asset_local[2]} on loopback, {asset_lan.refused} refused on LAN")
    print("  Goals: descriptors under the limit; at most 1% of asset answers 503")

def saves_beside(load, describe, goal="90% or more of loopback saves answered"):
    """Loopback saves once a second beside `load`; prints the row."""
    fds = Descriptors()
    load.start()
    time.sleep(3)  # the load in place
    results = tries_each_second([("save (100 KB) from 127.0.0.1", "127.0.0.1", save)], tries)
    load.stop()
    heading(describe)
    for label, times in results.items():
        print(answered_line(label, times, tries))
    groups = {id(c.group): c.group for c in load.slots}
    for g in groups.values():
        print(g.summary())
    print(fds.stop())
    print(f"  Goal: {goal}")

def keep_alive_crowd():
    load = Load()
    load.add(Group("honest keep-alive clients on loopback (a request every 0.5 to 1.5 s)"), ["127.0.0.1"],
             80, port, get("/health", True), think=(0.5, 1.5))
    saves_beside(load, "80 honest loopback keep-alive clients, above the cap; a fresh loopback client saves",
                 "90% or more of the fresh loopback client's saves answered")

def spread_slow_heads():
    load = Load()
    load.add(Group("slow heads (a byte a second)"), peers(2, 40), 2, port, slow_head, trickle=True, reconnect=0.05)
    saves_beside(load, "slow heads from 40 LAN addresses x 2")

def busy_peer():
    load = Load()
    load.add(Group("busy keep-alive from LAN 127.0.0.200"), ["127.0.0.200"], 64, port, get("/health", True), think=0)
    load.add(Group("idle connections"), peers(2, 120), 2, port, b"", reconnect=0.05)
    saves_beside(load, "one LAN peer with 64 busy keep-alive connections beside 120 LAN addresses x 2 idle ones")

def headset_download():
    load = Load()
    local = load.add(Group("loopback downloads of the 50 MB asset at 400 KB/s"), ["127.0.0.1"], 61, asset_port,
                     get("/asset.glb", True), think=0, rate=400_000)
    fds = Descriptors()
    load.start()
    time.sleep(3)  # the downloads in place
    headset = load.add(Group("headset 127.0.0.50: the 50 MB asset on 3 connections at 4 MB/s each"),
                       ["127.0.0.50"], 3, asset_port, get("/asset.glb", True), think=0, rate=4_000_000,
                       answers_wanted=1)
    # Meanwhile a loopback client asks the asset listener once a second on a new connection: a
    # newcomer at the cap, which a download above the floor must not make room for.
    deadline = time.monotonic() + 30
    probes = []
    while time.monotonic() < deadline and not all(c.finished() for c in load.slots[-3:]):
        asked = time.monotonic()
        probes.append(try_once("127.0.0.1", health, to_port=asset_port))
        time.sleep(max(0, 1 - (time.monotonic() - asked)))
    took = time.monotonic() - deadline + 30
    load.stop()
    heading("61 loopback downloads at 400 KB/s fill the asset cap; a headset downloads beside them "
            "while a loopback client asks once a second")
    print(f"  headset: {headset.status[200]} of 3 downloads done, {headset.cut} cut, "
          f"{headset.refused} connections refused, in {took:.1f} s")
    print(local.summary())
    print(answered_line("newcomer at the cap: asset /health from 127.0.0.1 once a second",
                        [ms for ms in probes if ms is not None], len(probes)))
    print(fds.stop())
    print("  Goal: the headset's 3 downloads complete, none cut")

def event_streams():
    load = Load()
    load.add(Group("slow heads (a byte a second)"), peers(2, 40), 2, port, slow_head, trickle=True, reconnect=0.05)
    streams = Group("event streams from 127.0.0.1")
    fds = Descriptors()
    load.start()
    time.sleep(3)
    opened_in_time = 0
    conns = []
    for _ in range(4):
        load.add(streams, ["127.0.0.1"], 1, port, get("/events", True), reconnect=None)
        conn = load.slots[-1]
        conns.append(conn)
        asked = time.monotonic()
        while time.monotonic() - asked < 2 and conn.open_since is None:
            time.sleep(0.02)
        if conn.open_since is not None:
            opened_in_time += 1
        time.sleep(max(0, 3 - (time.monotonic() - asked)))
    time.sleep(3)
    still = sum(1 for c in conns if c.sock is not None and c.stream)
    load.stop()
    heading("4 new event streams, one every 3 s, from loopback during slow heads from 40 LAN addresses x 2")
    print(f"  event streams: {opened_in_time} of 4 opened within 2 s; {still} still open 3 s after the last")
    print(fds.stop())
    print("  Goal: 4 of 4 open")

def chunked_bodies(rounds=5):
    body = b'{"doc":"' + b"c" * (1024 * 1024 - 10) + b'"}'
    request = post_chunked("/save", body, 16384)
    taken = []
    for _ in range(rounds):
        results = [None] * 3
        def send(i):
            ms = try_once("127.0.0.2", request, limit=10.0, pace=2_000_000)
            results[i] = ms is not None
        threads = [threading.Thread(target=send, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        taken.append(sum(results))
        time.sleep(0.5)
    heading(f"three 1 MiB chunked bodies at once from LAN 127.0.0.2 at 2 MB/s each, {rounds} times")
    print(f"  taken (answered 200 within 10 s) per round: {', '.join(f'{n} of 3' for n in taken)}")
    print("  Goal: 3 of 3 taken every round")

def chunked_press():
    body = b'{"doc":"' + b"x" * 2097140 + b'"}'
    assert len(body) == 2097150
    stalled = (f"POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body) + 1}\r\n\r\n").encode() + body  # one byte short, held
    load = Load()
    load.add(Group("stalled 2 MiB bodies"), peers(2, 8), 2, port, stalled, reconnect=0.5)
    pad = b" " * (300 - len(press_body))
    request = post_chunked("/v1/input", press_body + pad, 100)
    fds = Descriptors()
    load.start()
    time.sleep(3)
    results = tries_each_second([("chunked 300-byte POST /v1/input from LAN 127.0.0.30", "127.0.0.30", request)], 10)
    load.stop()
    heading("a chunked 300-byte press beside 8 LAN addresses x 2 stalled 2 MiB bodies")
    for label, times in results.items():
        print(answered_line(label, times, 10))
    print(load.slots[0].group.summary())
    print(fds.stop())
    print("  Goal: 10 of 10 presses answered")

def wrk_line(figures):
    answers, failed, closed = figures
    return (f"  busy keep-alive from loopback (wrk -c128): {answers} answers, {failed} not 2xx; "
            f"{closed} connections closed by the server (refused at the cap, or between answers)")

def beside_wrk(seconds):
    """wrk -c128 on the authoring /health, in place for 3 s; returns the process, for
    stop_wrk once the row's client is done."""
    # Long enough for a client whose every try takes its 2 s; stopped early by stop_wrk.
    process = wrk(port, "/health", 128, 2 * seconds + 20, threads=2)
    time.sleep(3)
    return process

def stop_wrk(process):
    """wrk prints its figures when interrupted."""
    process.send_signal(signal.SIGINT)
    return wrk_figures(process)

def fresh_beside_wrk():
    fds = Descriptors()
    busy = beside_wrk(tries)
    results = tries_each_second([("/health from 127.0.0.1 on a new connection", "127.0.0.1", health)], tries)
    figures = stop_wrk(busy)
    heading("wrk -c128 on /health; a fresh client opens a new connection a second and asks /health")
    for label, times in results.items():
        print(answered_line(label, times, tries))
    print(wrk_line(figures))
    print(fds.stop())
    print(f"  Goal: {tries - tries // 20} of {tries} or more answered")

class Browser:
    """One of a browser's keep-alive connections to the authoring listener: a request every 1 to 2 s,
    30% of them POST /api/autosave (the scene, 100 KB), the rest GET /health. As every HTTP client
    does, an idle connection that the server has closed is not reused, and a GET whose reused
    connection the server closed before any of the answer came (an idle connection closed just as
    the request went) is retried once on a new connection; a POST is not retried, since it may have
    been taken. Each try must be answered within 2 s."""

    limit = 2.0
    outcomes = ("answered", "not 2xx", "timed out", "cut in the answer", "refused on a new connection",
                "closed on a reused connection")

    def __init__(self, counts, lock):
        self.counts, self.lock = counts, lock
        self.sock = None
        self.reused = False  # the connection has had an answer already

    def count(self, *keys):
        with self.lock:
            for key in keys:
                self.counts[key] += 1

    def run(self, until):
        while True:
            time.sleep(random.uniform(1.0, 2.0))
            if time.monotonic() >= until:
                break
            method = "POST" if random.random() < 0.3 else "GET"
            request = post("/api/autosave", scene, True) if method == "POST" else get("/health", True)
            self.count(f"{method} sent")
            outcome = self.ask(request)
            if outcome == "closed on a reused connection" and method == "GET":
                self.count("GET retried")
                outcome = self.ask(request)
            self.count(f"{method} {outcome}")
        self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def dropped(self):
        """As HTTP clients do before reusing an idle connection: one the server has closed (or that
        has bytes nobody asked for) is not reused."""
        try:
            self.sock.setblocking(False)
            try:
                return self.sock.recv(1, socket.MSG_PEEK) is not None
            except (BlockingIOError, InterruptedError):
                return False
            finally:
                self.sock.setblocking(True)
        except OSError:
            return True

    def ask(self, request):
        """One of Browser.outcomes: closed (or reset) before any of the answer came is told apart
        by whether the connection was new or had an answer already."""
        start = time.monotonic()
        if self.sock is not None and self.dropped():
            self.close()
        if self.sock is None:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=self.limit)
            except OSError:
                self.close()
                return "refused on a new connection"
            self.reused = False
        got = bytearray()
        try:
            self.sock.settimeout(self.limit)
            self.sock.sendall(request)
            head = read_answer(self.sock, start, self.limit, got)
        except socket.timeout:
            self.close()
            return "timed out"
        except OSError:
            reused = self.reused
            self.close()
            if got:
                return "cut in the answer"
            return "closed on a reused connection" if reused else "refused on a new connection"
        self.reused = True
        if "\r\nconnection: close" in head:
            self.close()
        return "answered" if head[9:10] == "2" else "not 2xx"

def browser_like():
    fds = Descriptors()
    busy = beside_wrk(tries)
    counts, lock = collections.Counter(), threading.Lock()
    until = time.monotonic() + tries
    tabs = [threading.Thread(target=Browser(counts, lock).run, args=(until,), daemon=True) for _ in range(6)]
    for t in tabs:
        t.start()
    for t in tabs:
        t.join(timeout=tries + 10)
    figures = stop_wrk(busy)
    heading(f"wrk -c128 on /health; a browser-like client on 6 keep-alive connections for {tries} s, "
            "a request every 1 to 2 s on each, 30% POST /api/autosave (100 KB)")
    for method in ("GET", "POST"):
        sent = counts[f"{method} sent"]
        failures = ", ".join(f"{counts[f'{method} {o}']} {o}" for o in Browser.outcomes[1:]
                             if counts[f"{method} {o}"]) or "none"
        retried = f"; {counts['GET retried']} retried on a new connection" if method == "GET" else ""
        print(f"  {method}: {counts[f'{method} answered']} of {sent} answered within 2 s "
              f"({share(counts[f'{method} answered'], sent)}){retried}; failed: {failures}")
    print(wrk_line(figures))
    print(fds.stop())
    print("  Goals: 95% or more of the GETs answered, 90% or more of the POSTs")

def page_then_save(limit=5.0):
    """Milliseconds until a fresh loopback connection had a page (/health) and then a saved scene
    (100 KB) answered; None when either failed or `limit` seconds passed first."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit) as c:
            c.sendall(get("/health", True))
            if read_answer(c, start, limit)[9:12] != "200":
                return None
            c.sendall(save)
            if read_answer(c, start, limit)[9:12] != "200":
                return None
    except OSError:
        return None
    return (time.monotonic() - start) * 1000

def remote_hand_overs(seconds=25):
    """LAN keep-alive connections that, chosen to give way, answer their begun request with
    "Connection: close" and leave it unread, so that each LAN newcomer that chose one waits for it
    until the bound; a loopback client beside them."""
    load = Load()
    lan = load.add(Group("LAN keep-alive: an 8 MiB file, the head's first byte 0.8 s before the rest"),
                   peers(2, 6), 10, port, get("/file.bin", True), think=0, split=0.8, hold_closed=3)
    newcomers = Group("LAN newcomers: /health on a fresh connection, giving up after 4 s")
    load.add(newcomers, peers(10, 70), 2, port, health, give_up=4, reconnect=0.05)
    load.add(newcomers, peers(80, 60), 1, port, health, give_up=4, reconnect=0.05)
    fds = Descriptors()
    load.start()
    time.sleep(3)  # the load in place
    times, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        asked = time.monotonic()
        ms = page_then_save()
        if ms is None:
            failed += 1
        else:
            times.append(ms)
        time.sleep(max(0, 0.5 - (time.monotonic() - asked)))
    load.stop()
    heading("60 LAN keep-alive connections (6 addresses) fetch an 8 MiB file; 200 LAN newcomers from 130 "
            "addresses ask /health; a loopback client asks a page, then saves, on a new connection every 0.5 s")
    tried = len(times) + failed
    line = f"  loopback page then save (100 KB): {len(times)} of {tried} answered within 5 s"
    if times:
        line += (f"; median {statistics.median(times):.1f} ms, slowest {max(times):.1f} ms, "
                 f"{sum(1 for t in times if t > 2000)} over 2 s")
    print(line)
    print(lan.summary())
    print(newcomers.summary())
    print(fds.stop())
    print("  Goal: every try answered, none over 2 s, median at most 100 ms")

rows = {
    "remote-hand-overs": remote_hand_overs,
    "fresh-beside-wrk": fresh_beside_wrk,
    "browser-like": browser_like,
    "busy-load": busy_load,
    "keep-alive-crowd": keep_alive_crowd,
    "spread-slow-heads": spread_slow_heads,
    "busy-peer": busy_peer,
    "headset-download": headset_download,
    "event-streams": event_streams,
    "chunked-bodies": chunked_bodies,
    "chunked-press": chunked_press,
}
rows[row]()
