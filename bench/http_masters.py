"""Many HTTP masters on one base driver: the REST and the ifm base driver each poll 1, 10, 50
and 300 fake masters, once a second each, through the family's own pool of connections.
The fakes run in a process of their own on loopback addresses (127.0.4.x and up), one
listening socket per master, and count the connections they accept. Figures per family,
for each number of masters:

    CPU per master    the driver process's CPU time per master and second of polling,
                      against the figure with one master          goal: <= 1.5x (flat)
    new connections   connections the fakes accepted per poll once every master has
                      been polled                                  goal: 0
    read latency      p99 of a read of one master while all are polled, against the
                      figure with one master                       goal: <= 2x (flat)

    python bench/http_masters.py [seconds per step]   (default 3)
"""
import multiprocessing
import selectors
import socket
import sys
import threading
import time

import benchlib

import kestrix.base._Corvane as V
from support.api import install_api

COUNTS = (1, 10, 50, 300)
REPLY = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{"value": 1}'


def address(i):
    return "127.0.%d.%d" % (4 + i // 250, 1 + i % 250)


def serve(count, pipe):
    """The fake masters: `count` listening sockets, kept-alive connections answered with
    REPLY, the accepted connections counted per master; answers the parent's questions."""
    sel = selectors.DefaultSelector()
    accepted = [0] * count
    netlocs = []
    for i in range(count):
        s = socket.socket()
        s.bind((address(i), 0))
        s.listen(64)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, ("listen", i))
        netlocs.append("%s:%d" % s.getsockname())
    pipe.send(netlocs)
    buffers = {}
    while True:
        if pipe.poll():
            ask = pipe.recv()
            if ask == "stop":
                return
            pipe.send(sum(accepted))
        for key, _ in sel.select(0.05):
            kind, i = key.data
            if kind == "listen":
                try:
                    conn, _ = key.fileobj.accept()
                except OSError:
                    continue
                conn.setblocking(False)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                accepted[i] += 1
                buffers[conn] = b""
                sel.register(conn, selectors.EVENT_READ, ("conn", i))
                continue
            conn = key.fileobj
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()
                buffers.pop(conn, None)
                continue
            buf = buffers[conn] + data
            while True:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                length = 0
                for line in buf[:end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(buf) < end + 4 + length:
                    break
                buf = buf[end + 4 + length:]
                conn.sendall(REPLY)
            buffers[conn] = buf


class Fakes:
    def __init__(self, count):
        self.pipe, child = multiprocessing.Pipe()
        self.proc = multiprocessing.Process(target=serve, args=(count, child), daemon=True)
        self.proc.start()
        self.netlocs = self.pipe.recv()

    def accepted(self):
        self.pipe.send("count")
        return self.pipe.recv()

    def stop(self):
        self.pipe.send("stop")
        self.proc.join(5)


def families():
    rest = V.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})
    ifm = V.IfmIpBaseDriver(None, {})
    locks = {}

    def ifm_poll(netloc):  # one request at a time per master, as the family's exchange sends them
        with locks.setdefault(netloc, threading.Lock()):
            return ifm.postHttp(netloc, '{"code":"request","cid":1,"adr":"/getdatamulti"}', None)
    return [
        ("REST", rest, lambda netloc: rest._sendRcv(netloc, "/gateway/events", None)),
        ("ifm", ifm, ifm_poll),
    ]


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def run_step(poll, fakes, count, seconds):
    """Polls `count` masters once a second each for `seconds`, spread over the second, and
    reads master 0 in between; returns (CPU per master and second, new connections per
    poll, read latencies)."""
    netlocs = fakes.netlocs[:count]
    for netloc in netlocs:  # every master has its connection
        poll(netloc)
    opened = fakes.accepted()
    stop = threading.Event()
    polls = [0]

    def poller():
        gap = 1.0 / count
        due = time.monotonic()
        while not stop.is_set():
            for netloc in netlocs:
                due += gap
                left = due - time.monotonic()
                if left > 0 and stop.wait(left):
                    return
                poll(netloc)
                polls[0] += 1
    thread = threading.Thread(target=poller)
    thread.start()
    try:
        cpu0, t0 = time.process_time(), time.monotonic()  # idle: the polls alone
        time.sleep(seconds)
        cpu = (time.process_time() - cpu0) / count / (time.monotonic() - t0)
        latencies = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:  # a read of master 0 among the polls
            s = time.perf_counter()
            poll(netlocs[0])
            latencies.append(time.perf_counter() - s)
            time.sleep(0.01)
    finally:
        stop.set()
        thread.join()
    new = (fakes.accepted() - opened) / max(1, polls[0] + len(latencies))
    return cpu, new, latencies


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 3.0
    install_api(level=0)
    goals = benchlib.Goals("bench/http_masters.py")
    fakes = Fakes(max(COUNTS))
    try:
        for name, base, poll in families():
            try:
                first = None
                for count in COUNTS:
                    cpu, new, latencies = run_step(poll, fakes, count, seconds)
                    p99 = percentile(latencies, 0.99)
                    if first is None:
                        first = (cpu, p99)
                    print("%s, %d masters: CPU %.3f ms per master and second, p50 read %.3f ms, p99 %.3f ms" % (
                        name, count, cpu * 1e3, percentile(latencies, 0.5) * 1e3, p99 * 1e3))
                    goals.check("%s %d masters: new connections per poll" % (name, count), new, 0.0,
                                at_least=False, fmt="%.3f")
                    if count > COUNTS[0]:
                        goals.check("%s %d masters: CPU per master / 1 master" % (name, count), cpu / first[0], 1.5,
                                    at_least=False)
                        goals.check("%s %d masters: p99 read / 1 master" % (name, count), p99 / first[1], 2.0,
                                    at_least=False)
            finally:
                base.close()
    finally:
        fakes.stop()
    return goals.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
