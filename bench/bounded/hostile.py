#!/usr/bin/env python3
"""Hostile clients against one running program; prints what each costs it.

Usage: hostile.py PID PORT NAME

- chunk framing: one connection sends a chunk extension that never ends
  (FRAMING_MIB MiB at most): the growth of the program's resident memory and
  whether it answered 400.
- pending bodies: PENDING HTTP/1 connections each send a POST /chat with
  Content-Length 2,097,152 and all but its last byte (as much as the program
  reads in PENDING_SECONDS); then H2_PENDING_STREAMS HTTP/2 streams on one
  connection do the same. Resident memory per pending body, and /ping and a
  small POST /chat answered meanwhile.
- unread answers (with the pending bodies still held, the goal run):
  UNREAD_CONNECTIONS HTTP/2 connections, one after another, each with
  UNREAD_STREAMS POST /chat streams whose replies are 1 MiB (fake_ollama.py),
  keeping the default windows and never sending WINDOW_UPDATE. Resident
  memory per unread answer and per hostile connection, the streams answered
  and reset, and GET /ping and a small POST /chat answered throughout (from
  another thread, every half second). A connection is opened only while the
  machine has MIN_AVAILABLE_MIB of memory available, so that a program
  without the bound cannot take the machine.
- HPACK bomb: BOMBS requests of HEADERS and eight CONTINUATION frames that
  repeat one 4,000-byte table entry; the program's CPU time per bomb against
  its CPU time per GET /ping (PINGS of them, over HTTP/1.1).

Resident memory is VmRSS (and VmHWM, the peak) of /proc/PID/status; CPU time
is utime + stime of /proc/PID/stat.
"""

import os
import select
import socket
import sys
import threading
import time

PID, PORT, NAME = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
FRAMING_MIB = int(os.environ.get("FRAMING_MIB", "256"))
PENDING = int(os.environ.get("PENDING", "300"))
PENDING_SECONDS = float(os.environ.get("PENDING_SECONDS", "20"))
H2_PENDING_STREAMS = int(os.environ.get("H2_PENDING_STREAMS", "200"))
UNREAD_CONNECTIONS = int(os.environ.get("UNREAD_CONNECTIONS", "36"))
UNREAD_STREAMS = int(os.environ.get("UNREAD_STREAMS", "200"))
MIN_AVAILABLE = int(os.environ.get("MIN_AVAILABLE_MIB", "4096")) * 1048576
BOMBS = int(os.environ.get("BOMBS", "20"))
PINGS = int(os.environ.get("PINGS", "2000"))
BODY = 2_097_152
TICK = os.sysconf("SC_CLK_TCK")


def status(field):
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def rss():
    return status("VmRSS")


def available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds():
    with open(f"/proc/{PID}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def mib(n):
    return f"{n / 1048576:.1f} MiB"


def connect():
    s = socket.create_connection(("127.0.0.1", PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def readable(s, timeout):
    # poll, not select: descriptors past 1,023 are common here.
    p = select.poll()
    p.register(s, select.POLLIN)
    return bool(p.poll(timeout * 1000))


def read_some(s, timeout):
    if not readable(s, timeout):
        return b""
    try:
        return s.recv(65536)
    except ConnectionError:
        return b""


def h1_ping():
    s = connect()
    s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    got = b""
    deadline = time.time() + 30
    while b'{"status":"ok"}' not in got and time.time() < deadline:
        chunk = read_some(s, 1)
        if not chunk and got:
            break
        got += chunk
    s.close()
    return got.startswith(b"HTTP/1.1 200")


def h1_chat():
    s = connect()
    body = b'{"message":"hi"}'
    s.sendall(b"POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    got = b""
    deadline = time.time() + 30
    while b"\r\n\r\n" not in got and time.time() < deadline:
        got += read_some(s, 1)
    s.close()
    return got.split(b"\r\n", 1)[0].decode(errors="replace")


def report(what, value):
    print(f"{NAME:10} {what:58} {value}")


# HTTP/2 frames, HPACK literals without indexing.
def frame(kind, flags, stream, payload=b""):
    n = len(payload)
    return bytes([n >> 16 & 255, n >> 8 & 255, n & 255, kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_int(first, prefix, value):
    top = (1 << prefix) - 1
    if value < top:
        return bytes([first | value])
    out = bytearray([first | top])
    value -= top
    while value >= 128:
        out.append(0x80 | value & 127)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value, first=0):
    return bytes([first]) + hpack_int(0, 7, len(name)) + name + hpack_int(0, 7, len(value)) + value


def request_block(method, path, extra=b""):
    return (literal(b":method", method) + literal(b":scheme", b"http") +
            literal(b":authority", b"127.0.0.1") + literal(b":path", path) + extra)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(4, 1, 0)


def drain(s):
    while read_some(s, 0):
        pass


def chunk_framing():
    before = rss()
    s = connect()
    s.sendall(b"POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n5;")
    filler = b"x" * 65536
    sent = 0
    answered = b""
    s.setblocking(False)
    deadline = time.time() + 60
    while sent < FRAMING_MIB * 1048576 and time.time() < deadline:
        p = select.poll()
        p.register(s, select.POLLOUT)
        writable = p.poll(1000)
        try:
            answered += s.recv(65536)
        except (BlockingIOError, ConnectionError):
            pass
        if answered:
            break
        if writable:
            try:
                sent += s.send(filler)
            except (BlockingIOError, ConnectionError):
                break
    s.setblocking(True)
    if not answered:
        answered = read_some(s, 5)
    grown = rss() - before
    s.close()
    report(f"chunk extension: sent before the answer (of {FRAMING_MIB} MiB)", mib(sent))
    report("chunk extension: answer", answered.split(b"\r\n", 1)[0].decode() or "(none)")
    report("chunk extension: resident memory grown", mib(grown))


def pending_bodies():
    before = rss()
    head = (b"POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(BODY).encode() + b"\r\n\r\n")
    body = b" " * (BODY - 1)
    conns = []
    for _ in range(PENDING):
        s = connect()
        s.sendall(head)
        s.setblocking(False)
        conns.append([s, 0])
    deadline = time.time() + PENDING_SECONDS
    moving = True
    while moving and time.time() < deadline and available() > MIN_AVAILABLE:
        moving = False
        for c in conns:
            if c[1] < len(body):
                try:
                    n = c[0].send(body[c[1]:c[1] + 262144])
                    c[1] += n
                    moving = moving or n > 0
                except BlockingIOError:
                    pass
        if not moving:
            # Nothing went this round: give the program a moment to read.
            time.sleep(0.2)
            moving = any(c[1] < len(body) for c in conns) and time.time() < deadline
    sent = sum(c[1] for c in conns)
    now = rss()
    report(f"pending HTTP/1 bodies: connections, bytes sent", f"{PENDING}, {mib(sent)}")
    report("pending HTTP/1 bodies: resident memory grown", mib(now - before))
    report("pending HTTP/1 bodies: resident memory per pending body", f"{(now - before) / PENDING / 1024:.1f} KiB")
    report("pending HTTP/1 bodies: GET /ping answered meanwhile", h1_ping())
    report("pending HTTP/1 bodies: small POST /chat answered meanwhile", h1_chat())

    # HTTP/2: streams on one connection, each with all but the last byte of
    # its body in DATA frames, as far as the program's windows let them go.
    h2_before = rss()
    s = connect()
    s.sendall(PREFACE)
    block = request_block(b"POST", b"/chat", literal(b"content-type", b"application/json") +
                          literal(b"content-length", str(BODY).encode()))
    for i in range(H2_PENDING_STREAMS):
        s.sendall(frame(1, 4, 1 + 2 * i, block))
    s.setblocking(False)
    connection_window, initial = 65535, 65535
    windows = {}
    left = {1 + 2 * i: BODY - 1 for i in range(H2_PENDING_STREAMS)}
    inbound = b""
    at = 0
    deadline = time.time() + PENDING_SECONDS
    idle = 0
    while left and time.time() < deadline and idle < 25:
        if readable(s, 0.2):
            try:
                inbound += s.recv(65536)
            except BlockingIOError:
                pass
        while len(inbound) >= 9:
            n = int.from_bytes(inbound[:3], "big")
            if len(inbound) < 9 + n:
                break
            kind, flags = inbound[3], inbound[4]
            stream = int.from_bytes(inbound[5:9], "big") & 0x7FFFFFFF
            payload = inbound[9:9 + n]
            inbound = inbound[9 + n:]
            if kind == 4 and not flags & 1:
                for k in range(0, len(payload), 6):
                    if int.from_bytes(payload[k:k + 2], "big") == 4:
                        value = int.from_bytes(payload[k + 2:k + 6], "big")
                        for sid in windows:
                            windows[sid] += value - initial
                        initial = value
            elif kind == 8:
                increment = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                if stream == 0:
                    connection_window += increment
                else:
                    windows[stream] = windows.get(stream, initial) + increment
        sent_now = 0
        for sid in list(left):
            room = min(connection_window, windows.get(sid, initial), left[sid], 16384)
            if room <= 0:
                continue
            try:
                s.sendall(frame(0, 0, sid, b" " * room))
            except (BlockingIOError, ConnectionError):
                break
            windows[sid] = windows.get(sid, initial) - room
            connection_window -= room
            left[sid] -= room
            at += room
            sent_now += room
            if not left[sid]:
                del left[sid]
        idle = 0 if sent_now else idle + 1
    s.setblocking(True)
    h2_now = rss()
    report(f"pending HTTP/2 bodies: streams, bytes sent", f"{H2_PENDING_STREAMS}, {mib(at)}")
    report("pending HTTP/2 bodies: resident memory grown", mib(h2_now - h2_before))
    report("pending HTTP/2 bodies: resident memory per pending body",
           f"{(h2_now - h2_before) / H2_PENDING_STREAMS / 1024:.1f} KiB")
    report("pending bodies: GET /ping answered meanwhile", h1_ping())
    report("pending bodies: peak resident memory (VmHWM)", mib(status("VmHWM")))
    # Held on through the unread answers: the goal run.
    return [s] + [c[0] for c in conns]


class Watch(threading.Thread):
    """GET /ping and a small POST /chat, again and again, until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.rounds, self.failed, self.slowest = 0, 0, 0.0

    def run(self):
        while not self.stop.wait(0.5):
            start = time.time()
            ok = h1_ping() and h1_chat() == "HTTP/1.1 200 OK"
            self.slowest = max(self.slowest, time.time() - start)
            self.rounds += 1
            self.failed += 0 if ok else 1


def unread_connection():
    """One client that opens UNREAD_STREAMS chat streams and never opens its
    windows again; returns its socket once every stream is answered (HEADERS)
    or reset, and the counts of each."""
    s = connect()
    s.sendall(PREFACE)
    block = request_block(b"POST", b"/chat", literal(b"content-type", b"application/json"))
    body = b'{"message":"big"}'
    out = b""
    for i in range(UNREAD_STREAMS):
        out += frame(1, 4, 1 + 2 * i, block) + frame(0, 1, 1 + 2 * i, body)
    s.sendall(out)
    answered, resets, inbound = set(), {}, b""
    deadline = time.time() + 120
    while len(answered) + len(resets) < UNREAD_STREAMS and time.time() < deadline:
        chunk = read_some(s, 1)
        inbound += chunk
        while len(inbound) >= 9:
            n = int.from_bytes(inbound[:3], "big")
            if len(inbound) < 9 + n:
                break
            kind, stream = inbound[3], int.from_bytes(inbound[5:9], "big") & 0x7FFFFFFF
            if kind == 1:
                answered.add(stream)
            elif kind == 3:
                resets[stream] = int.from_bytes(inbound[9:13], "big")
            elif kind == 7:
                deadline = 0
            inbound = inbound[9 + n:]
    return s, len(answered), len(resets), sum(1 for c in resets.values() if c == 0xB)


def unread_answers(pending):
    before = rss()
    watch = Watch()
    watch.start()
    conns, answered, reset, calm = [], 0, 0, 0
    stopped = ""
    for _ in range(UNREAD_CONNECTIONS):
        if available() < MIN_AVAILABLE:
            stopped = f" (stopped: under {mib(MIN_AVAILABLE)} available)"
            break
        s, a, r, c = unread_connection()
        conns.append(s)
        answered, reset, calm = answered + a, reset + r, calm + c
    now = rss()
    watch.stop.set()
    watch.join()
    opened = max(len(conns), 1)
    report("unread answers: connections x streams" + stopped, f"{len(conns)} x {UNREAD_STREAMS}")
    report("unread answers: streams answered, reset (ENHANCE_YOUR_CALM)", f"{answered}, {reset} ({calm})")
    report("unread answers: resident memory grown", mib(now - before))
    report("unread answers: resident memory per unread answer",
           f"{(now - before) / (opened * UNREAD_STREAMS) / 1024:.1f} KiB")
    report("unread answers: resident memory per hostile connection", mib((now - before) / opened))
    report("unread answers: ping + small chat rounds meanwhile, failed, slowest",
           f"{watch.rounds}, {watch.failed}, {watch.slowest:.2f} s")
    report(f"goal run ({PENDING} pending bodies + {len(conns)} unread connections): resident memory",
           mib(now))
    report("goal run: peak resident memory (VmHWM)", mib(status("VmHWM")))
    report("goal run: GET /ping and small POST /chat after", f"{h1_ping()}, {h1_chat()}")
    for s in conns + pending:
        s.close()


def hpack_bomb():
    entry = literal(b"x-bomb", b"b" * 4000, first=0x40)
    cpu = cpu_seconds()
    answers = {}
    for i in range(BOMBS):
        s = connect()
        block = request_block(b"GET", b"/ping", entry)
        block += bytes([0x80 | 62]) * (9 * 16384 - len(block))
        frames = b""
        for k in range(9):
            piece = block[k * 16384:(k + 1) * 16384]
            flags = (4 if k == 8 else 0) | (1 if k == 0 else 0)
            frames += frame(1 if k == 0 else 9, flags, 1, piece)
        s.sendall(PREFACE + frames)
        got = b""
        deadline = time.time() + 30
        # The answer on stream 1: HEADERS (type 1) or RST_STREAM (type 3), or
        # the connection's GOAWAY (type 7).
        seen = None
        while seen is None and time.time() < deadline:
            chunk = read_some(s, 1)
            if not chunk:
                break
            got += chunk
            while len(got) >= 9:
                n = int.from_bytes(got[:3], "big")
                if len(got) < 9 + n:
                    break
                kind, stream = got[3], int.from_bytes(got[5:9], "big")
                if stream == 1 and kind in (1, 3):
                    seen = "RST_STREAM" if kind == 3 else "HEADERS"
                elif kind == 7:
                    seen = "GOAWAY"
                got = got[9 + n:]
        answers[seen] = answers.get(seen, 0) + 1
        s.close()
    bomb_cpu = (cpu_seconds() - cpu) / BOMBS
    cpu = cpu_seconds()
    s = connect()
    request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(PINGS):
        s.sendall(request)
        got = b""
        while not got.endswith(b'{"status":"ok"}'):
            got += s.recv(4096)
    s.close()
    ping_cpu = (cpu_seconds() - cpu) / PINGS
    report("HPACK bomb: answers on the bomb's stream", answers)
    report("HPACK bomb: program CPU per bomb request", f"{bomb_cpu * 1000:.2f} ms")
    report("HPACK bomb: program CPU per GET /ping", f"{ping_cpu * 1e6:.1f} us")


report("resident memory at start", mib(rss()))
chunk_framing()
hpack_bomb()
unread_answers(pending_bodies())
