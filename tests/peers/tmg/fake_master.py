"""Fake TMG master on UDP: listens on port 1999 of its loopback address (and on the
loopback broadcast address for discovery) and answers to the sender from its own
address. It keeps ports with modes, device parameters (page 1 at ISDU index 0), process
data, data-storage images and a clock, and records every request (`requests`; with
`record=False` none, for a long run whose log would only grow: a benchmark of memory).

Misbehaviour is scripted per command code with `rule(code, action, arg, times)`:
    "drop"       no answer
    "delay"      answer after arg seconds (the requests after it wait their turn)
    "late"       answer after arg seconds, while the requests after it are answered
    "duplicate"  the answer twice
    "from"       the answer from the address arg
    "reply"      arg (bytes, or a callable of the request) instead of the answer
    "before"     the datagrams arg [(source or None, bytes), ...] first, then the answer
`send()` sends a datagram unasked (events, streams, stray replies), from any address.
"""
import select
import socket
import struct
import threading

MASTER_PORT = 1999
DRIVER = ("127.0.0.1", 2000)
BROADCAST = "127.255.255.255"


def telegram(code, port=0, payload=b""):
    """One TMG telegram: little-endian total length, 0x02, code, port, payload."""
    return struct.pack("<H", 5 + len(payload)) + bytes([0x02, code, port]) + bytes(payload)


def event_telegram(channel, code=0x8C10, mode=0xC0, kind=0x30, instance=4, from_master=False):
    raw = bytes([instance, mode, kind, 0, 1 if from_master else 0]) + struct.pack("<H", code)
    return telegram(0x04, channel, raw)


def stream_telegram(port, data):
    return telegram(0x20, port, data)


class FakeTmgMaster:
    def __init__(self, host, ports=4, vendor_id=0x0110, device_id=0x123456, mac="00:19:31:0A:B2:01",
                 name="Fake TMG", firmware="310", stack="201", broadcast=True, discovery_answer=None, record=True):
        self.host = host
        self.record = record
        self.ports = ports
        self.vendor_id = vendor_id
        self.device_id = device_id
        self.mac = mac
        self.name = name
        self.firmware = firmware
        self.stack = stack
        self.discovery_answer = discovery_answer
        self.refuse_connect = False
        self.requests = []
        self.page1 = bytes([0x00, 0x0A, 0x0A, 0x2B, 0x11, 0x02, 0x01, 0x03, 0x10, 0x00, 0x00, 0x2A, 0x00, 0x00,
                            0x00, 0x00])
        self.params = {}
        self.pd_in = {p: bytes([0x10 + p]) for p in range(ports)}
        self.pd_out = {p: b"" for p in range(ports)}
        self.mode_code = {p: 12 for p in range(ports)}
        self.ds_image = {}
        self.ds_written = {}
        self.ds_chunk_size = 4
        self.clock = 0x5F5E1000
        self.streaming = None
        self.stream_samples = 5
        self._rules = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._senders = {}
        self._late = []  # the threads that send late answers
        self.sock = self._bind(host)
        self.socks = [self.sock]
        if broadcast:
            self.socks.append(self._bind(BROADCAST, share=True))
        self._thread = threading.Thread(target=self._loop, name="FakeTmgMaster %s" % host, daemon=True)
        self._thread.start()

    # ---- control
    def rule(self, code, action, arg=None, times=1):
        with self._lock:
            self._rules.append([code, action, arg, times])

    def clear_rules(self):
        with self._lock:
            self._rules.clear()

    def codes(self):
        with self._lock:
            return [r[3] for r in self.requests]

    def count(self, code):
        return self.codes().count(code)

    def send(self, data, source=None, dest=DRIVER):
        self._sender(source).sendto(bytes(data), dest)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        for t in self._late:
            t.join(5)
        for s in self.socks + list(self._senders.values()):
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- answers
    def info_payload(self):
        return (self.firmware.encode() + b"\x00\x00\x00" + struct.pack(">H", self.vendor_id)
                + self.device_id.to_bytes(3, "big") + self.stack.encode() + b"\x00")

    def discovery_reply(self):
        if self.discovery_answer is not None:
            return self.discovery_answer
        ans = bytearray(60)
        ans[0:2] = struct.pack("<H", 60)
        ans[2], ans[3] = 0x02, 0x96
        ans[6:12] = bytes(int(x, 16) for x in self.mac.split(":"))
        name = self.name.encode()
        ans[21:21 + len(name)] = name
        ans[45:48] = self.firmware.encode()
        ans[51:53] = struct.pack(">H", self.vendor_id)
        ans[53:56] = self.device_id.to_bytes(3, "big")
        return bytes(ans)

    def _answer(self, req):
        code, port = req[3], req[4]
        if code == 0x99:
            return telegram(0x99, 0, b"\x01" if self.refuse_connect else b"\x00")
        if code in (0x9A, 0x98, 0x9D, 0x15):
            return telegram(code, port)
        if code == 0x67:
            return telegram(0x67, 0, self.info_payload())
        if code == 0x96:
            return self.discovery_reply()
        if code == 0x0A:
            if port == 0xFF:
                recs = b""
                for ch in range(2 * self.ports):
                    data = self.pd_in[ch] if ch < self.ports else b"\x00"
                    recs += bytes([len(data) + 1]) + data + b"\x08"
                return telegram(0x0A, port, recs)
            return telegram(0x0A, port, self.pd_in.get(port, b"\x00") + b"\x08")
        if code == 0x0D:
            return telegram(0x0D, port, self.pd_out.get(port, b""))
        if code == 0x0B:
            self.pd_out[port] = bytes(req[5:])
            return telegram(0x0B, port)
        if code == 0x0E:
            return telegram(0x0E, port, bytes([0, self.mode_code.get(port, 0), 0x0A, 0, 0])
                            + struct.pack(">H", 0x0310) + (0x00002A).to_bytes(3, "big"))
        if code == 0x10:
            if port >= self.ports:
                return telegram(0x10, port, bytes([0, 0, 3]))
            cfg = bytearray(32)
            cfg[2] = self.mode_code.get(port, 0)
            cfg[3] = 0x11
            cfg[30], cfg[31] = 2, 1
            return telegram(0x10, port, bytes(cfg))
        if code == 0x0F:
            return telegram(0x0F, req[5] if len(req) > 5 else port)
        if code == 0x01:
            return telegram(0x01, port, b"\x00")
        if code == 0x02:
            index = req[5] | (req[6] << 8)
            value = self.page1 if index == 0 else self.params.get((port, index, req[7]))
            if value is None:
                return telegram(0x08, port, b"\x80\x11")
            return telegram(0x09, port, bytes([len(value)]) + value)
        if code == 0x03:
            index = req[5] | (req[6] << 8)
            self.params[(port, index, req[7])] = bytes(req[9:9 + req[8]])
            return telegram(0x08, port)
        if code == 0x1E:
            if len(req) <= 5:  # stop
                self.streaming = None
                return telegram(0x1E, port)
            self.streaming = port
            samples = [stream_telegram(port, bytes([k]) + b"\x08") for k in range(self.stream_samples)]
            return [telegram(0x1E, port, b"\x00" + bytes([req[5]]))] + samples
        if code == 0x16:
            image = self.ds_image.get(port, b"")
            if not image:
                return [telegram(0x16, port, b"\x00")]
            n = self.ds_chunk_size
            chunks = [image[i:i + n] for i in range(0, len(image), n)]
            out = []
            for i, c in enumerate(chunks):
                cnt = i | (0x80 if i == len(chunks) - 1 else 0)
                out.append(telegram(0x16, port, bytes([cnt]) + struct.pack("<H", len(c)) + c))
            return out
        if code == 0x18:
            self.ds_written[port] = bytearray()
            return telegram(0x18, port, b"\x00" + struct.pack("<H", self.ds_chunk_size))
        if code == 0x17:
            n = req[6] | (req[7] << 8)
            self.ds_written.setdefault(port, bytearray()).extend(req[8:8 + n])
            return telegram(0x17, port)
        if code == 0xB5:
            self.clock = int.from_bytes(req[5:], "big")
            return telegram(0xB5, 0)
        if code == 0xB6:
            return telegram(0xB6, 0, self.clock.to_bytes(4, "big"))
        return telegram(0x02, port, b"\x05")  # master error: unknown command

    # ---- machinery
    def _bind(self, host, share=False):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if share:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((host, MASTER_PORT))
        return s

    def _sender(self, source):
        if source is None or source == self.host:
            return self.sock
        with self._lock:
            s = self._senders.get(source)
            if s is None:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((source, 0))
                self._senders[source] = s
            return s

    def _take_rule(self, code):
        with self._lock:
            for r in self._rules:
                if r[0] in (code, None):
                    r[3] -= 1
                    if r[3] <= 0:
                        self._rules.remove(r)
                    return r[1], r[2]
        return None, None

    def _answer_late(self, req, sender, after):
        if self._stop.wait(after):
            return
        answers = self._answer(req)
        for a in [answers] if isinstance(answers, (bytes, bytearray)) else answers or []:
            try:
                self._sender(None).sendto(bytes(a), sender)
            except OSError:
                return

    def _loop(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select(self.socks, [], [], 0.05)
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    req, sender = s.recvfrom(2048)
                except OSError:
                    continue
                if len(req) < 5 or req[2] != 0x02:
                    continue
                if self.record:
                    with self._lock:
                        self.requests.append(bytes(req))
                self._handle(bytes(req), sender)

    def _handle(self, req, sender):
        action, arg = self._take_rule(req[3])
        if action == "drop":
            return
        if action == "delay" and self._stop.wait(arg):
            return
        if action == "late":
            self._late = [t for t in self._late if t.is_alive()]
            late = threading.Thread(target=self._answer_late, args=(req, sender, arg), daemon=True)
            self._late.append(late)
            late.start()
            return
        if action == "reply":
            answers = arg(req) if callable(arg) else arg
        else:
            answers = self._answer(req)
        if answers is None:
            return
        if isinstance(answers, (bytes, bytearray)):
            answers = [answers]
        source = arg if action == "from" else None
        try:
            if action == "before":
                for src, data in arg:
                    self._sender(src).sendto(bytes(data), sender)
            for a in answers:
                self._sender(source).sendto(bytes(a), sender)
                if action == "duplicate":
                    self._sender(source).sendto(bytes(a), sender)
        except OSError:
            pass
