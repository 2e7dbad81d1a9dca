"""Fake Turck master on TCP port 58554 of a loopback address.

    with FakeTurckMaster("127.0.40.2", ports=4) as m:
        drv = base.getMaster("127.0.40.2")
        m.log            # parsed requests, in order (Request: idx, reqid, gom, port, data)
        m.connections    # accepted TCP connections
        m.overlaps       # requests handled while another one of this master was in flight

Objects answer as a Turck master keeps them: identity objects, the MAC by plain index 37,
the port configuration block, device identification objects, the ISDU object (with a
device per port), diagnostics, statistics, the PD images and port PD objects, the clock
and the event ring. Faults of the stream (silence, close, reset, split, extra bytes) come
from the TcpPeer fault script (`script(...)`); faults of the frame from `frame_fault(...)`.
"""
import collections
import struct
import threading
import time

from ..tcp import TcpPeer
from .codec import parse_request, reply_frame

PORT = 58554
SLOT = 32

GOM_ISDU = bytes.fromhex("09003C")
GOM_BLOCK = bytes.fromhex("391044")
GOM_PDIN = bytes.fromhex("371044")
GOM_PDOUT = bytes.fromhex("381044")
GOM_PORT_PDIN = bytes.fromhex("07003C")
GOM_PORT_PDOUT = bytes.fromhex("08003C")
GOM_IDENT = bytes.fromhex("0E003C")
GOM_DIAG = bytes.fromhex("13003C")
GOM_STAT = bytes.fromhex("0D003C")
GOM_CLOCK = bytes.fromhex("05001C")
GOM_RING = bytes.fromhex("18003C")
GOM_ACTIVE = bytes.fromhex("1D003C")
GOM_NAME = bytes.fromhex("01002D")


def be16(v):
    return struct.pack(">H", v)


class Device:
    """An IO-Link device on one port: identification, page 1 and ISDU parameters."""

    def __init__(self, vid=0x013B, did=0x010203, serial="SN-0001", pdin=b"\x12\x34", pdout_len=2, cycle=0x0A,
                 params=None, errors=None):
        self.vid, self.did, self.serial, self.pdin, self.pdout_len, self.cycle = vid, did, serial, pdin, pdout_len, cycle
        self.params = {0: self.page1(), 0x10: b"Turck\x00", 0x12: b"Sensor\x00\x00", 0x15: b"SN-0001"}
        self.params.update(params or {})
        self.errors = dict(errors or {})  # index -> ISDU error code

    def page1(self):
        pdin_code = 0x80 | (len(self.pdin) - 1) if self.pdin else 0
        pdout_code = 0x80 | (self.pdout_len - 1) if self.pdout_len else 0
        return (bytes([0x00, 0x00, 0x0A, 0x01, 0x11, pdin_code, pdout_code]) + be16(self.vid)
                + self.did.to_bytes(3, "big") + b"\x00\x00\x00\x00")

    def ident(self):
        serial = self.serial.encode()[:16]
        return (be16(self.vid) + b"\x00" + self.did.to_bytes(3, "big") + b"\x00\x00" + serial
                + bytes(16 - len(serial)) + bytes([0, len(self.pdin), 0, self.cycle]))


class IsduTracker:
    """Shared by several fake masters: counts ISDU sequences that run at the same time."""

    def __init__(self):
        self._lock = threading.Lock()
        self.active = None
        self.overlaps = 0
        self.sequences = 0

    def begin(self, who):
        with self._lock:
            if self.active is not None and self.active is not who:
                self.overlaps += 1
            self.active = who
            self.sequences += 1

    def end(self, who):
        with self._lock:
            if self.active is who:
                self.active = None


class FakeTurckMaster:
    def __init__(self, host, ports=4, devices=None, tracker=None, port=PORT):
        self.host = host
        self.num_ports = ports
        self.devices = {p: Device() for p in range(ports)} if devices is None else dict(devices)
        self.tracker = tracker or IsduTracker()
        self.log = []
        self.overlaps = 0
        self.reply_delay = 0.0
        self.isdu_polls = 0          # empty polls before a result; None: never a result
        self.isdu_replies = collections.deque()  # raw results handed out by the next polls
        self.master_error = None     # ISDU error code of a master error result
        self.write_content = False   # a write reply carries content
        self.sio_port = None         # a port whose record reads back SIO
        self.block_override = None
        self.stat_len = 69
        self.stats = {p: self._stats(p) for p in range(ports)}
        self.diag = {p: b"\x00\x00" for p in range(ports)}
        self.pins_in = 0
        self.pdout = bytearray(2 + SLOT * ports)
        self.ring_size = 16
        self.ring = [bytes(8)] * self.ring_size
        self.woff = 0
        self.count = 0
        self.num_override = None
        self.active_events = b"\x00\x00"
        self.t0 = time.time()
        self.mac = bytes.fromhex("5E4D3C2B1A00")   # the MAC object: last byte first
        self.objects = {
            bytes.fromhex("030006"): b"TBEN-S2-4IOL\x00",
            bytes.fromhex("160042"): struct.pack("<I", 6814024),
            bytes.fromhex("010042"): bytes([10, 0, 2, 1]),
            bytes.fromhex("1E0042"): struct.pack("<I", 7),
            bytes.fromhex("250042"): struct.pack("<I", 3),
            bytes.fromhex("02001C"): bytes([4, 3, 2, 1]),
            GOM_NAME: b"my tag\x00",
            bytes.fromhex("18000F"): bytes([10, 40, 0, 127, 0, 255, 255, 255, 1, 40, 0, 127]),
            bytes.fromhex("10000F"): b"\x01",
        }
        self.block = bytearray(6 + 16 * ports)
        for p in range(ports):
            self.block[6 + 16 * p] = 0x30  # OPERATE, no check, Data Storage disabled
        self._lock = threading.Lock()
        self._inflight = 0
        self._frame_faults = collections.deque()
        self._pending = None
        self.peer = TcpPeer(host, port, self.handle)

    # --- control ---
    @property
    def connections(self):
        return self.peer.accepted

    def script(self, *faults):
        self.peer.script(*faults)

    def frame_fault(self, *names):
        """Frame faults for the next replies: "wrong_idx", "wrong_id", "len_plus", "len_minus",
        "trailing", "bad_crc", None (a good reply)."""
        self._frame_faults.extend(names)

    def requests(self, gom=None, idx=None):
        return [r for r in list(self.log) if (gom is None or r.gom == gom) and (idx is None or r.idx == idx)]

    def push_event(self, port, qualifier, code, stamp=None):
        """Writes one record into the ring (overwriting the oldest when full)."""
        stamp = self.clock() if stamp is None else stamp
        rec = struct.pack("<I", stamp) + bytes([(port + 1) & 0x0F, qualifier]) + be16(code)
        with self._lock:
            self.ring[self.woff] = rec
            self.woff = (self.woff + 1) % self.ring_size
            self.count = min(self.count + 1, self.ring_size)

    def set_ring_size(self, n):
        with self._lock:
            self.ring_size = n
            self.ring = [bytes(8)] * n
            self.woff = 0
            self.count = 0

    def clock(self):
        return int((time.time() - self.t0) * 1000) & 0xFFFFFFFF

    def stop(self):
        self.peer.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- serving ---
    def handle(self, frame):
        req = parse_request(frame)
        with self._lock:
            self.log.append(req)
            self._inflight += 1
            if self._inflight > 1:
                self.overlaps += 1
        try:
            if self.reply_delay:
                time.sleep(self.reply_delay)
            content = self._serve(req)
        finally:
            with self._lock:
                self._inflight -= 1
        fault = self._frame_faults.popleft() if self._frame_faults else None
        idx = req.idx
        rid = 0x41 if req.reqid == 0x01 else 0x49
        length = None
        if fault == "wrong_idx":
            idx ^= 0x0F
        elif fault == "wrong_id":
            rid = 0x49 if rid == 0x41 else 0x41
        elif fault == "len_plus":
            length = len(content) + 1
        elif fault == "len_minus":
            length = len(content) - 1
        reply = reply_frame(idx, content, rid, length)
        if fault == "bad_crc":
            reply = reply[:-2] + bytes([reply[-2] ^ 0x55, reply[-1]])
        elif fault == "trailing":
            reply += b"\x00\x00"
        return reply

    def _serve(self, req):
        if req.reqid == 0x01:
            return self.mac if req.idx == 37 else b""
        if req.idx == 72:
            return self._write(req)
        return self._read(req)

    def _write(self, req):
        gom, data = req.gom, req.data
        if gom == GOM_ISDU:
            self._isdu_request(data)
        elif gom == GOM_BLOCK:
            self.block = bytearray(data)
        elif gom == GOM_PDOUT:
            self.pdout = bytearray(data)
        else:
            self.objects[gom] = data
        return b"\x01" if self.write_content else b""

    def _read(self, req):
        gom, p = req.gom, req.port
        if gom == GOM_ISDU:
            return self._isdu_poll()
        if gom == GOM_BLOCK:
            if self.block_override is not None:
                return self.block_override
            block = bytearray(self.block)
            if self.sio_port is not None:
                at = 6 + 16 * self.sio_port
                block[at] = (block[at] & 0xF0) | 4
            return bytes(block)
        if gom == GOM_PDIN:
            return bytes([self.pins_in, 0, 0, 0]) + b"".join(self._pdin_slot(q) for q in range(self.num_ports))
        if gom == GOM_PDOUT:
            return bytes(self.pdout)
        if gom == GOM_PORT_PDIN:
            dev = self.devices.get(p)
            return b"\x00" + (dev.pdin if dev else b"")
        if gom == GOM_PORT_PDOUT:
            dev = self.devices.get(p)
            slot = self.pdout[2 + SLOT * p : 2 + SLOT * (p + 1)]
            plain = b"".join(bytes([slot[k + 1], slot[k]]) for k in range(0, SLOT, 2))
            return b"\x00" + plain[: dev.pdout_len if dev else SLOT]
        if gom == GOM_IDENT:
            dev = self.devices.get(p)
            return dev.ident() if dev else bytes(28)
        if gom == GOM_DIAG:
            return self.diag.get(p, b"\x00\x00")
        if gom == GOM_STAT:
            return self.stats.get(p, b"")[: self.stat_len]
        if gom == GOM_CLOCK:
            return struct.pack("<I", self.clock())
        if gom == GOM_RING:
            with self._lock:
                num = self.count if self.num_override is None else self.num_override
                return struct.pack("<HH", self.woff, num) + b"".join(self.ring)
        if gom == GOM_ACTIVE:
            return self.active_events
        return self.objects.get(gom, b"")

    def _pdin_slot(self, p):
        dev = self.devices.get(p)
        data = dev.pdin if dev else b""
        return data + bytes(SLOT - len(data))

    def _stats(self, p):
        out = bytearray(69)
        for k in range(13):
            struct.pack_into("<I", out, 4 * k, 100 * (p + 1) + k)
        out[64] = 4
        out[68] = 3
        return bytes(out)

    # --- ISDU engine ---
    def _isdu_request(self, data):
        self.tracker.begin(self)
        self._pending = {"port": data[1] - 1, "kind": data[4], "index": (data[5] << 8) | data[6],
                         "sub": data[7], "data": bytes(data[8:]), "polls": self.isdu_polls}

    def _isdu_poll(self):
        if self.isdu_replies:
            return self.isdu_replies.popleft()
        pend = self._pending
        if pend is None or pend["polls"] is None:
            return b""
        if pend["polls"] > 0:
            pend["polls"] -= 1
            return b""
        self._pending = None
        self.tracker.end(self)
        return self._isdu_result(pend)

    def _isdu_result(self, pend):
        port, index, sub = pend["port"], pend["index"], pend["sub"]
        head = bytes([0x08, port + 1, 0xFE, 0x4A])
        where = be16(index) + bytes([sub])
        if self.master_error is not None:
            return bytes([0x08, 0x00, 0xFE, 0x4A, 0x01, 0xFF, 0xFF, 0x00]) + be16(self.master_error)
        dev = self.devices.get(port)
        code = None if dev is None else dev.errors.get(index)
        if dev is None:
            code = 0x8000
        elif code is None and pend["kind"] == 0x03 and index not in dev.params:
            code = 0x8011
        if code is not None:
            return head + b"\x01" + where + b"\x00\x00" + be16(code)
        if pend["kind"] == 0x02:
            dev.params[index] = pend["data"]
            return head + b"\x00" + where
        return head + b"\x00" + where + dev.params[index]
