"""The pseudo-terminal front of the ifm master model: reads frames 01 01, ten hex digits
(the payload length XOR 2**36) and the payload, and answers each with one write.

Knobs (attributes, changed by tests while the peer runs):
    silent       no reply at all
    delay        seconds to wait before the reply is written
    header       the two start bytes of replies (b"\\x01\\x01")
    lowerCase    length digits in lower case
    lengthField  fixed length field text instead of the right one ("1000000000" announces 0)
    cut          bytes of the payload left out
    split        write the reply in two parts, this many bytes first
    extra        bytes written after the next reply (a stray tail)
    raw          bytes written instead of the reply frame
    parted       for the next replies one each (a deque that the test fills): (head, later), the
                 first head(reply) bytes of the reply are written at once, the rest `later`
                 seconds after them (the requests that came meanwhile wait, as on a serial master)
"""
import collections
import json
import os
import select
import threading
import time
import tty

from serial.tools.list_ports_common import ListPortInfo

MASK = 1 << 36


def frame(payload, lowerCase=False, header=b"\x01\x01", lengthField=None):
    digits = "%X" % (len(payload) ^ MASK)
    if lowerCase:
        digits = digits.lower()
    if lengthField is not None:
        digits = lengthField
    return header + digits.encode() + payload


class IfmUsbPeer:
    def __init__(self, model, serial="C3"):
        self.model = model
        self.usb = {"vid": 0x2630, "pid": 0x1060, "serial_number": serial, "manufacturer": "ifm electronic",
                    "product": "IO-Link master USB", "description": "ifm USB master"}
        self.silent = False
        self.delay = 0.0
        self.header = b"\x01\x01"
        self.lowerCase = False
        self.lengthField = None
        self.cut = 0
        self.split = 0
        self.extra = b""
        self.raw = None
        self.parted = collections.deque()
        self.frames = []  # raw request frames as received
        self.handled = 0  # requests answered (or left unanswered) so far
        master, slave = os.openpty()
        tty.setraw(slave)
        self._fds = (master, slave)
        self.device = os.ttyname(slave)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="ifm usb peer", daemon=True)
        self._thread.start()

    def record(self):
        entry = ListPortInfo(self.device, skip_link_detection=True)
        for key, value in self.usb.items():
            setattr(entry, key, value)
        return entry

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for fd in self._fds:
            os.close(fd)

    def _serve(self):
        fd = self._fds[0]
        pending = b""
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([fd], [], [], 0.02)
                if ready:
                    pending += os.read(fd, 65536)
            except OSError:
                time.sleep(0.02)
                continue
            while len(pending) >= 12:
                if pending[:2] != b"\x01\x01":
                    pending = pending[1:]
                    continue
                length = int(pending[2:12], 16) ^ MASK
                if len(pending) < 12 + length:
                    break
                payload, pending = pending[12:12 + length], pending[12 + length:]
                self.frames.append(b"\x01\x01" + b"%X" % (length ^ MASK) + payload)
                try:
                    self._reply(fd, payload)
                finally:
                    self.handled += 1

    def _reply(self, fd, payload):
        reply = self.model.answer(payload.decode("ascii"))
        if self.silent:
            return
        # A late reply is given up when the peer closes: its descriptor may be another's by then.
        if self.delay and self._stop.wait(self.delay):
            return
        if self.raw is not None:
            os.write(fd, self.raw)
            return
        body = json.dumps(reply, separators=(",", ":")).encode()
        if self.cut:
            out = frame(body, self.lowerCase, self.header, self.lengthField)[:-self.cut]
        else:
            out = frame(body, self.lowerCase, self.header, self.lengthField)
        out += self.extra
        self.extra = b""
        if self.parted:
            head, later = self.parted.popleft()
            os.write(fd, out[:head(out)])
            if self._stop.wait(later):
                return
            os.write(fd, out[head(out):])
        elif self.split:
            os.write(fd, out[:self.split])
            if self._stop.wait(0.05):
                return
            os.write(fd, out[self.split:])
        else:
            os.write(fd, out)
