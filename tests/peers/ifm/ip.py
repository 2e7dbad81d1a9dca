"""The network front of the ifm master model: an HTTP server on port 80 of a
127.0.30.x address (root needed; the tests run it in a network namespace of their own,
see bench.py) that answers each POSTed ifm request with the model's
reply, and a callback sender that posts IO-Link events to a host listener from the
master's own address, in the chunked layout of the ifm event callback.

HTTP knobs: `status` (answer every request with that status), `raw` (a body sent as it
is, such as non-JSON text), and the fault script of the framework's HttpPeer ("close",
"delay", ...).
"""
import json
import socket

from peers.http import HttpPeer


class IfmHttpPeer:
    def __init__(self, model, host):
        self.model = model
        self.status = 200
        self.raw = None
        self.http = HttpPeer(host, 80, handler=self._handle)
        self.host = host

    def _handle(self, req):
        if self.status != 200:
            return self.status, b""
        if self.raw is not None:
            return 200, self.raw
        reply = self.model.answer(req.body.decode())
        return 200, json.dumps(reply, separators=(",", ":")).encode()

    def script(self, *faults):
        self.http.faults.script(*faults)

    def close(self):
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


def send_callback(source, listener, messages, pause=0.0):
    """Connects from `source` (the master's address) to `listener` and writes each of
    `messages` (bytes), then closes."""
    import time

    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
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
