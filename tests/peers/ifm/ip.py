"""The network front of the ifm master model: an HTTP server on port 80 of a
127.0.30.x address (root needed; the tests run it in a network namespace of their own,
see bench.py) that answers each POSTed ifm request with the model's
reply, and a callback sender that posts IO-Link events to a host listener from the
master's own address, in the chunked layout of the ifm event callback.

HTTP knobs: `status` (answer every request with that status), `raw` (a body sent as it
is, such as non-JSON text), `answer_late(seconds, after)` (a master that takes each request at
once but answers it late, or never), and the fault script of the framework's HttpPeer ("close",
"delay", ...).

`push_timers()` makes the master post, as a master does, the data of each timer the driver
has subscribed to (port 0's process data in) to the subscription's callback every interval
of that timer, from the master's own address, until the subscription ends or the peer
closes (every `every` seconds instead while that is set); `pushed` counts the posts that
reached the listener, and `posts` lists each of them as (counter, the monotonic time its
connect began, the time its connection was closed with the post written).
"""
import json
import socket
import threading
import time
import urllib.parse

from peers.http import HttpPeer


class IfmHttpPeer:
    def __init__(self, model, host):
        self.model = model
        self.status = 200
        self.raw = None
        self.late = 0          # each request is answered this long late (None: not at all) ...
        self.late_after = None  # ... from the first one whose text holds this on
        self.http = HttpPeer(host, 80, handler=self._handle)
        self.host = host

    def answer_late(self, seconds, after=None):
        """Answers each request `seconds` late (None: not at all, until the peer closes) from the
        first one whose text holds `after` on (from the next one without `after`); the model
        takes each request at once all the same. answer_late(0) answers at once again."""
        self.late, self.late_after = seconds, after

    def _handle(self, req):
        if self.status != 200:
            return self.status, b""
        if self.raw is not None:
            return 200, self.raw
        text = req.body.decode()
        if self.late_after is not None and self.late_after in text:
            self.late_after = None
        reply = self.model.answer(text)
        if self.late != 0 and self.late_after is None:
            self.http.stopping.wait(self.late)  # the peer's stop ends the wait
        return 200, json.dumps(reply, separators=(",", ":")).encode()

    def script(self, *faults):
        self.http.faults.script(*faults)

    def subscribed_timers(self):
        """{timer: callback URL} of the timers whose data changes the driver has subscribed
        to and not unsubscribed from since."""
        on = {}
        for adr, data in list(self.model.subscriptions):
            if adr.startswith("/timer["):
                timer = int(adr[len("/timer["):adr.index("]")])
                on[timer] = data.get("callback") if adr.endswith("/subscribe") else None
                if on[timer] is None:
                    del on[timer]
        return on

    def push_timers(self, port=0, every=None):
        """Starts posting the subscribed timers' data (see the module's text)."""
        self.every = every
        self.pushed = 0
        self.posts = []
        self._stopPush = threading.Event()
        self._pusher = threading.Thread(target=self._push, args=(port,), name="ifm timer posts", daemon=True)
        self._pusher.start()

    def _push(self, port):
        counter, due = 0, {}
        while not self._stopPush.wait(0.005):
            for timer, callback in self.subscribed_timers().items():
                period = self.every or (self.model.points.get("/timer[%d]/interval" % timer) or 500) / 1000.0
                now = time.monotonic()
                if due.setdefault(timer, now + period) > now:
                    continue
                due[timer] = max(due[timer] + period, now)
                counter += 1
                body = callback_body(timer_payload(timer, counter, {port: bytes([counter & 0xFF, 0xAA])}),
                                     srcurl="00:02:01:00:00:01/timer[%d]/counter" % timer)
                url = urllib.parse.urlsplit(callback)
                began = time.monotonic()
                try:
                    send_callback(self.host, (url.hostname, url.port), [chunked_post(body, url.path)], timeout=1.0)
                    self.posts.append((counter, began, time.monotonic()))
                    self.pushed += 1
                except OSError:  # a listener that is gone, or whose queue is full
                    pass

    def close(self):
        if getattr(self, "_pusher", None) is not None:
            self._stopPush.set()
            self._pusher.join(5)
        self.http.stop()


def callback_body(payload, cid=7317, adr="/velmira", srcurl="00:02:01:00:00:01/iolinkmaster/port[1]/iolinkdevice/iolinkevent",
                  eventno=1):
    return json.dumps({"code": "event", "cid": cid, "adr": adr,
                       "data": {"eventno": str(eventno), "srcurl": srcurl, "payload": payload}})


def event_payload(port, raw, code=200):
    return {"/iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % (port + 1): {"code": code, "data": raw.hex()}}


def chunked_post(body, path="/velmira", chunk=None, headers=None):
    data = body.encode()
    head = ["POST %s HTTP/1.1" % path, "Host: host"] + (headers if headers is not None else
                                                      ["Content-Type: application/json", "Transfer-Encoding: chunked"])
    out = ("\r\n".join(head) + "\r\n\r\n").encode()
    step = chunk or len(data) or 1
    for i in range(0, len(data), step):
        part = data[i:i + step]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def send_callback(source, listener, messages, pause=0.0, timeout=None):
    """Connects from `source` (the master's address) to `listener` and writes each of
    `messages` (bytes), then closes; each step waits at most `timeout` s when given."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(listener)
        for m in messages:
            s.sendall(m)
            if pause:
                time.sleep(pause)
    finally:
        s.close()


def timer_payload(timer, counter, pdin):
    """A timer post's payload: the counter item and one pdin item per driver port."""
    payload = {"/timer[%d]/counter" % timer: {"code": 200, "data": counter}}
    for port, raw in pdin.items():
        payload["/iolinkmaster/port[%d]/iolinkdevice/pdin" % (port + 1)] = {"code": 200, "data": raw.hex()}
    return payload
