"""A fake IQ2 master: one IO-Link port with its state, status flags, process data,
master parameters, event queue and ISDU table, answering IQI telegrams.

    model = Iq2Model()
    with Iq2TcpMaster("127.0.50.3", model) as peer:   # TCP port 10001
        ...
    pty = Iq2PtyMaster(model)                         # pseudo-terminal; pty.device
    ...
    pty.close()

Misbehaviour for the next requests, one each, with `model.inject(...)`:
"checksum", "channel", "noconf", ("error", code), ("cached", read, index, sub, code),
"stray0" (a zero byte before the reply), "len0", "len1", "lenonly" (the length byte
alone), "longlen" (a length byte one too high), "silent". The TCP server also
takes the stream faults of peers.faults (`peer.script("split", "close", ...)`).

`model.log` lists (channel, command, data) of every request; `model.overlaps` counts
requests that came between the start and the result of an ISDU transfer.
"""
import collections
import errno
import itertools
import os
import random
import select
import threading
import time
import tty

from serial.tools.list_ports_common import ListPortInfo

from peers.tcp import TcpPeer

from . import codec

IQI_PORT = 10001

# Page 1: cycle time 0x1E (3 ms), revision 1.1, PD in 2 bytes, PD out 1 byte, vendor 0x0101, device 0x000203.
PAGE1 = bytes([0x00, 0x1E, 0x1E, 0x19, 0x11, 0x10, 0x08, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00])

IDENT = {0x10: b"ACME", 0x11: b"acme.example", 0x12: b"Sensor X", 0x13: b"SX-1", 0x14: b"a sensor",
         0x15: b"SN0001\x00\x00", 0x16: b"HW1", 0x17: b"FW2", 0x18: b"tag"}


class Iq2Model:
    def __init__(self, state=5, serial=b"IQ2-0001", stack=b"\x02\x05"):
        self.state = state
        self.pdIn = b"\x12\x34"
        self.pdOut = b""
        self.pdInInvalid = False
        self.power = 1
        self.odPolls = 0          # status polls during which an ISDU transfer stays busy (-1: for ever)
        self.pdOutSetPolls = 0    # status polls during which a PD out stays pending (-1: for ever)
        self.modeLag = 0          # status polls before a new mode shows
        self.params = {5: serial, 16: stack, 24: b"\x11", 25: b"\x00", 26: b"\x00\x00", 27: b"\x00\x00\x00",
                       60: b"\x01", 61: b"\x00", 62: b"\x00"}
        self.events = collections.deque()
        self.eventStuck = False   # the event flag stays set with an empty queue
        self.isdu = {(0, 0): PAGE1, **{(i, 0): v for i, v in IDENT.items()}, (2, 0): b""}
        self.isduErrors = {}      # (index, subindex) -> ISDU error code, or the raw result bytes
        self.log = []
        self.overlaps = 0
        self.badRequests = 0      # telegrams with a wrong checksum (bytes of two requests mixed)
        self._faults = collections.deque()
        self._od = 0
        self._pdOutSet = 0
        self._pendingMode = None
        self._transfer = None     # (kind, result) of the ISDU transfer under way
        self._lock = threading.Lock()

    # ---- set-up --------------------------------------------------------------------------

    def inject(self, *faults):
        with self._lock:
            self._faults.extend(faults)

    def push_event(self, code, qualifier):
        with self._lock:
            self.events.append((code, qualifier))

    def commands(self, channel=0x40):
        return [cmd for ch, cmd, _ in self.log if ch == channel]

    # ---- answering ---------------------------------------------------------------------

    def answer(self, telegram):
        """The bytes to send for one request telegram (None: no answer)."""
        with self._lock:
            fault = self._faults.popleft() if self._faults else None
            ch, cmd, data = telegram[1] & 0xC0, telegram[2], telegram[3:]
            self.log.append((ch, cmd, bytes(data)))
            if codec.checksum(telegram) != telegram[1] & 0x3F:
                self.badRequests += 1
                return codec.error_frame(0x1203)
            reply = self._reply(ch, cmd, bytes(data))
        return self._spoil(fault, ch, cmd, reply)

    def _spoil(self, fault, ch, cmd, reply):
        if fault is None:
            return reply
        name = fault if isinstance(fault, str) else fault[0]
        if name == "silent":
            return None
        if name == "checksum":
            return reply[:1] + bytes([reply[1] ^ 0x01]) + reply[2:]
        if name == "channel":
            return codec.frame(0x80, reply[2], reply[3:])
        if name == "noconf":
            return codec.frame(ch, cmd, reply[3:])
        if name == "error":
            return codec.error_frame(fault[1])
        if name == "cached":
            return codec.cached_isdu_frame(*fault[1:])
        if name == "stray0":
            return b"\x00" + reply
        if name == "len0":
            return b"\x00"
        if name == "len1":
            return b"\x01\x00"
        if name == "lenonly":
            return reply[:1]
        if name == "longlen":
            return bytes([reply[0] + 1]) + reply[1:]
        raise ValueError(fault)

    def status_byte(self):
        s = self.state & 0x07
        if self.pdInInvalid:
            s |= 0x10
        if self.events or self.eventStuck:
            s |= 0x20
        if self._od:
            s |= 0x40
        if self._pdOutSet:
            s |= 0x80
        return s

    def _poll(self):
        s = self.status_byte()
        if self._od > 0:
            self._od -= 1
        if self._pdOutSet > 0:
            self._pdOutSet -= 1
        if self._pendingMode is not None:
            mode, left = self._pendingMode
            self._pendingMode = (mode, left - 1) if left > 1 else None
            if left <= 1:
                self.state = mode
        return s

    def _reply(self, ch, cmd, data):
        if ch == 0xC0:
            return codec.frame(ch, cmd | 0x80, data) if cmd == 0x7F else codec.error_frame(0x1802)
        isduSteps = {0x24: "write", 0x26: "read"}
        if self._transfer is not None and cmd not in (0x22, 0x25, 0x27):
            self.overlaps += 1
        if cmd == 0x12:
            value = self.params.get(data[0])
            return codec.error_frame(0x1501) if value is None else codec.frame(ch, 0x92, value)
        if cmd == 0x11:
            self.params[data[0]] = data[1:]
            return codec.frame(ch, 0x91)
        if cmd == 0x13:
            self.power = data[0]
            return codec.frame(ch, 0x93)
        if cmd == 0x21:
            mode = {0: 0, 4: 4, 5: 5}.get(data[0])
            if mode is None:
                return codec.error_frame(0x1205)
            if self.modeLag:
                self._pendingMode = (mode, self.modeLag)
            else:
                self.state = mode
            return codec.frame(ch, 0xA1)
        if cmd == 0x22:
            return codec.frame(ch, 0xA2, bytes([self._poll()]) + self.pdIn)
        if cmd == 0x23:
            self.pdOut = data
            self._pdOutSet = self.pdOutSetPolls
            return codec.frame(ch, 0xA3)
        if cmd in isduSteps:
            if self.state not in (4, 5):
                return codec.error_frame(0x1701)  # no device communication on the port
            index, sub = (data[0] << 8) | data[1], data[2]
            code = self.isduErrors.get((index, sub))
            if isinstance(code, bytes):
                self._transfer = (isduSteps[cmd], code)
                self._od = self.odPolls
                return codec.frame(ch, cmd | 0x80)
            if cmd == 0x26:
                value = self.isdu.get((index, sub))
                result = bytes([code >> 8, code & 0xFF]) if code else (
                    b"\x80\x11" if value is None else b"\x00" + value)
            else:
                result = bytes([code >> 8, code & 0xFF]) if code else b"\x00"
                if not code:
                    self.isdu[(index, sub)] = data[3:]
            self._transfer = (isduSteps[cmd], result)
            self._od = self.odPolls
            return codec.frame(ch, cmd | 0x80)
        if cmd in (0x25, 0x27):
            kind = "write" if cmd == 0x25 else "read"
            if self._transfer is None or self._transfer[0] != kind:
                return codec.error_frame(0x1701)
            result, self._transfer = self._transfer[1], None
            return codec.frame(ch, cmd | 0x80, result)
        if cmd == 0x28:
            if self.events:
                code, q = self.events.popleft()
                return codec.frame(ch, 0xA8, bytes([0, code >> 8, code & 0xFF, q]))
            return codec.frame(ch, 0xA8, b"\x00\x00\x00\x00")
        return codec.error_frame(0x1204)


class Iq2TcpMaster(TcpPeer):
    """The model on TCP port 10001 of `host`; telegrams are cut from the stream by their
    length byte, so that a request split or merged by the network is answered once."""

    def __init__(self, host, model=None, port=IQI_PORT):
        self.model = model or Iq2Model()
        self._buffer = b""
        super().__init__(host, port, handler=self._handle)

    def _handle(self, data):
        telegrams, self._buffer = codec.split_telegrams(self._buffer + data)
        replies = [self.model.answer(t) for t in telegrams]
        replies = [r for r in replies if r is not None]
        return b"".join(replies) if replies else None


# IQ2 masters listen on a fixed TCP port: each fake takes the next address of the family's
# range, from a start of its own in each test process, so that suites never meet.
_hosts = itertools.count(random.randrange(240))


def next_host():
    return "127.0.50.%d" % (next(_hosts) % 240 + 10)


def serve_tcp(model=None):
    """An Iq2TcpMaster on the next free address of the range."""
    for _ in range(20):
        try:
            return Iq2TcpMaster(next_host(), model)
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
    raise RuntimeError("no free IQ2 test address")


class Iq2PtyMaster:
    """The model on a pseudo-terminal (raw mode); `lateBy` > 0 answers after that many
    seconds. `paces` (filled by the test) holds, for the next requests one each, how many
    seconds after the reply before (or after the request, whichever is later) the master
    answers, None for no answer at all. The requests are served one after the other, in the
    order they came, as a serial master does. `parted` (filled by the test) holds, for the next
    replies one each, (head, later): the first head(reply) bytes of the reply are written at once,
    the rest `later` seconds after them. `writes` counts the request telegrams received."""

    def __init__(self, model=None, vid=0x1234, pid=0x5678, serial="IQ2USB1"):
        self.model = model or Iq2Model()
        self.usb = {"vid": vid, "pid": pid, "serial_number": serial, "manufacturer": "iq2", "product": "iqLink",
                    "description": "IQ2 USB master"}
        self.lateBy = 0.0
        self.paces = collections.deque()
        self.parted = collections.deque()
        self.writes = 0
        self._answered = 0.0  # when the last reply went out (monotonic)
        self._master, slave = os.openpty()
        tty.setraw(slave)
        self._slave = slave
        self.device = os.ttyname(slave)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="IQ2 pty master", daemon=True)
        self._thread.start()

    def record(self):
        entry = ListPortInfo(self.device, skip_link_detection=True)
        for key, value in self.usb.items():
            setattr(entry, key, value)
        return entry

    def _serve(self):
        buffer = b""
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self._master], [], [], 0.02)
                if not ready:
                    continue
                buffer += os.read(self._master, 1024)
            except OSError:
                time.sleep(0.02)
                continue
            received = time.monotonic()
            telegrams, buffer = codec.split_telegrams(buffer)
            for t in telegrams:
                self.writes += 1
                reply = self.model.answer(t)
                if self.paces:
                    pace = self.paces.popleft()
                    if pace is None:
                        continue
                    if self._stop.wait(max(0.0, max(received, self._answered) + pace - time.monotonic())):
                        return
                if not self._send(reply):
                    return
                self._answered = time.monotonic()

    def _send(self, reply):
        """Writes one reply (None: no answer, as the master stays silent); False ends the serving."""
        if reply is None:
            return True
        if self.lateBy and self._stop.wait(self.lateBy):
            return False
        if self.parted:
            head, later = self.parted.popleft()
            try:
                os.write(self._master, reply[:head(reply)])
            except OSError:
                pass
            if self._stop.wait(later):
                return False
            reply = reply[head(reply):]
        try:
            os.write(self._master, reply)
        except OSError:
            pass
        return True

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
