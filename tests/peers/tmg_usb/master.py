"""A fake TMG master on a USB serial port (a pseudo-terminal).

The driver side opens the pseudo-terminal's device through pySerial as a real port. The
peer cuts the requests out of its byte stream by their 16-bit length and answers each as
a TMG master does: master information (0x67), ISDU read and write (0x02 -> 0x09,
0x03 -> 0x08), process data in (0x0A, one channel or all of them), port mode (0x0E),
port configuration (0x10 read, 0x0F write), port commands (0x01), data-storage upload
(0x16, in chunks) and download (0x18 start, 0x17 chunks: only the final one is
answered), stream start (0x1E, followed by stream telegrams) and stop (0x1F, answered or
not).

Knobs for the failure paths (each applies to the next requests):
    silent        number of requests left unanswered
    delay         seconds each answer is held back (a master that answers late)
    delays        for the next requests one each, seconds its answer is held back in place
                  of `delay` (a deque that the test fills)
    script        list of byte strings or None: the next request gets this raw answer
                  instead of its own (None: its own answer)
    before        bytes written in front of the next answer (events, stream telegrams)
    after         bytes written right behind the next answer
    split         write every answer in pieces of this many bytes, with short pauses
    parted        for the next answers one each (a deque that the test fills): (head, later), the
                  first head(answer) bytes are written at once, the rest `later` seconds after them
                  (the requests that came meanwhile wait, as on a serial master)
    stopIgnored   the stop (0x1F) neither ends the stream nor is answered (a master that
                  goes on streaming)
`record()` gives the entry of pySerial's port list; `close()` stops serving and closes
both ends. A write never blocks: what the driver does not read (stream telegrams while it
waits elsewhere) waits in the peer, which gives it up once it is closed, so a close always
returns.
"""
import collections
import fcntl
import os
import select
import struct
import threading
import time
import tty

from serial.tools.list_ports_common import ListPortInfo


def telegram(code, port, payload=b""):
    """A TMG telegram: 16-bit little-endian total length, 0x02, code, port, payload."""
    return struct.pack("<HBBB", 5 + len(payload), 2, code, port) + bytes(payload)


def event(port, code=0x1800, mode=0xC0, kind=0x20, instance=0x04, fromMaster=False):
    """An event telegram for `port`: instance, mode bits, type bits, a spare byte, the
    source (master or device) and the event code, least significant byte first."""
    return telegram(0x04, port, bytes([instance, mode, kind, 0, 1 if fromMaster else 0]) + struct.pack("<H", code))


def streamTelegram(port, pd, status=0x09):
    """A stream telegram: a spare byte, the length of the sample, the PD in and its status byte."""
    return telegram(0x20, port, bytes([0, len(pd) + 1]) + bytes(pd) + bytes([status]))


def masterInfoPayload(firmware="3.2.0", stack="1.1.2", vendorId=0x0001, deviceId=0x000203):
    fw = "".join(firmware.split("."))[:3].encode()
    st = "".join(stack.split("."))[:3].encode()
    return fw + b"\x00\x00\x00" + struct.pack(">H", vendorId) + deviceId.to_bytes(3, "big") + st + b"\x00"


class TmgUsbPeer:
    def __init__(self, numPorts=2, firmware="3.2.0", vid=0x2843, pid=0x0201, serial="T1",
                 manufacturer="Pepperl+Fuchs", product="IO-Link-Master02-USB", description="TMG USB Master"):
        self.numPorts = numPorts
        self.firmware = firmware
        self.usb = {"vid": vid, "pid": pid, "serial_number": serial, "manufacturer": manufacturer,
                    "product": product, "description": description}
        # port -> raw config payload (32 bytes, as the 0x10 reply carries it); DIO channels too
        self.config = {ch: bytes(32) for ch in range(2 * numPorts)}
        self.mode = {p: 12 for p in range(numPorts)}  # raw C/Q code of the port mode reply
        self.params = {(p, 0): bytes(range(16)) for p in range(numPorts)}  # page 1 at index 0
        self.pdIn = {ch: bytes([ch, 0x55]) for ch in range(2 * numPorts)}
        self.status = 0x09
        self.dsImage = {}        # port -> image bytes
        self.dsChunk = 16        # chunk size of uploads and downloads
        self.dsWritten = []      # (port, counter, data) of every chunk received
        self.answerStop = True
        self.stopIgnored = False
        self.streamPeriod = 0.01
        self.streamed = 0
        self.requests = []       # every request telegram, as bytes
        self.silent = 0
        self.delay = 0.0
        self.delays = collections.deque()
        self.script = []
        self.before = b""
        self.after = b""
        self.split = 0
        self.parted = collections.deque()
        self._lock = threading.Lock()
        self._streaming = None
        self._stop = threading.Event()
        master, slave = os.openpty()
        tty.setraw(slave)
        tty.setraw(master)
        fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
        self._fds = (master, slave)
        self.device = os.ttyname(slave)
        self._thread = threading.Thread(target=self._serve, name="tmg usb peer", daemon=True)
        self._thread.start()

    # ---- plumbing -----------------------------------------------------------------------

    def record(self):
        entry = ListPortInfo(self.device, skip_link_detection=True)
        for key, value in self.usb.items():
            setattr(entry, key, value)
        return entry

    @property
    def plugged(self):
        return self._fds is not None

    def unplug(self):
        """Closes both ends: writes of the driver fail from now on."""
        with self._lock:
            fds, self._fds = self._fds, None
        if fds:
            for fd in fds:
                os.close(fd)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.unplug()

    def codes(self):
        return [r[3] for r in self.requests]

    def write(self, data):
        """Writes raw bytes to the driver now, or as soon as the driver reads; given up once
        the peer is closed or unplugged. The lock is held for each step only, never while
        the write waits for the driver."""
        data = memoryview(data)
        while data:
            with self._lock:
                if not self._fds:
                    return
                try:
                    data = data[os.write(self._fds[0], data):]
                    continue
                except BlockingIOError:
                    fd = self._fds[0]
            try:
                select.select([], [fd], [], 0.05)
            except (OSError, ValueError):  # closed meanwhile
                return
            if self._stop.is_set():
                return

    def _send(self, data):
        if not data:
            return
        if self.split:
            for i in range(0, len(data), self.split):
                self.write(data[i:i + self.split])
                time.sleep(0.005)
        else:
            self.write(data)

    def _serve(self):
        pending = b""
        while not self._stop.is_set():
            with self._lock:
                fd = self._fds[0] if self._fds else None
            if fd is None:
                return
            try:
                ready, _, _ = select.select([fd], [], [], 0.01)
                chunk = os.read(fd, 4096) if ready else b""
            except OSError:
                time.sleep(0.01)
                continue
            pending += chunk
            while len(pending) >= 2:
                length = struct.unpack_from("<H", pending)[0]
                if length < 5 or len(pending) < length:
                    if length < 5:
                        pending = b""
                    break
                request, pending = pending[:length], pending[length:]
                self.requests.append(request)
                self._reply(request)
            self._streamTick()

    def _reply(self, request):
        delay = self.delays.popleft() if self.delays else self.delay
        answer = self._answer(request)
        if self.silent > 0:
            self.silent -= 1
            return
        if self.script:
            scripted = self.script.pop(0)
            if scripted is not None:
                answer = scripted
        if answer is None:
            return
        if delay and self._stop.wait(delay):
            return
        out = self.before + answer + self.after
        self.before = self.after = b""
        if self.parted:
            head, later = self.parted.popleft()
            self._send(out[:head(out)])
            if self._stop.wait(later):
                return
            out = out[head(out):]
        self._send(out)

    # ---- the master ---------------------------------------------------------------------

    def _answer(self, req):
        code, port = req[3], req[4]
        if code == 0x67:
            return telegram(0x67, 0, masterInfoPayload(self.firmware))
        if code == 0x02:
            index, sub = struct.unpack_from("<HB", req, 5)
            data = self.params.get((port, index))
            if data is None:
                return telegram(0x02, port, b"\x80\x11")  # IO-Link error 0x8011
            return telegram(0x09, port, bytes([len(data)]) + data)
        if code == 0x03:
            index, sub, n = struct.unpack_from("<HBB", req, 5)
            self.params[(port, index)] = bytes(req[9:9 + n])
            return telegram(0x08, port)
        if code == 0x0A:
            if port == 0xFF:
                records = b"".join(bytes([len(self.pdIn[ch]) + 1]) + self.pdIn[ch] + bytes([self.status])
                                   for ch in range(2 * self.numPorts))
                return telegram(0x0A, port, records)
            return telegram(0x0A, port, self.pdIn.get(port, b"") + bytes([self.status]))
        if code == 0x0E:
            return telegram(0x0E, port, bytes([0, self.mode.get(port, 0), 0x1E, 0, 0]) + b"\x00\x01" + b"\x00\x00\x02")
        if code == 0x10:
            return telegram(0x10, port, self.config.get(port, bytes(32)))
        if code == 0x0F:
            self.config[port] = b"\x00" + bytes(req[5:36])
            if port < self.numPorts:
                self.mode[port] = req[6]
            return telegram(0x0F, port)
        if code == 0x01:
            return telegram(0x01, port)
        if code == 0x15:
            return telegram(0x15, port)
        if code == 0x16:
            return self._upload(port)
        if code == 0x18:
            self.dsImage[port] = b""
            return telegram(0x18, port, b"\x00" + struct.pack("<H", self.dsChunk))
        if code == 0x17:
            counter, n = struct.unpack_from("<BH", req, 5)
            data = bytes(req[8:8 + n])
            self.dsWritten.append((port, counter, data))
            self.dsImage[port] = self.dsImage.get(port, b"") + data
            return telegram(0x17, port) if counter & 0x80 else None
        if code == 0x1E:  # start: accepted (0), with the interval the master runs
            self.streamPeriod = max(req[5], 1) / 1000.0
            self._streaming = (port, time.time())
            return telegram(0x1E, port, bytes([0, req[5]]))
        if code == 0x1F:
            if self.stopIgnored:
                return None
            self._streaming = None
            return telegram(0x1F, port) if self.answerStop else None
        return telegram(0x02, port, b"\x07")  # master error 7: unknown command

    def _upload(self, port):
        image = self.dsImage.get(port, b"")
        if not image:
            return telegram(0x16, port)
        chunks = [image[i:i + self.dsChunk] for i in range(0, len(image), self.dsChunk)]
        out = b""
        for i, chunk in enumerate(chunks):
            counter = i | (0x80 if i == len(chunks) - 1 else 0)
            out += telegram(0x16, port, bytes([counter]) + struct.pack("<H", len(chunk)) + chunk)
        return out

    def _streamTick(self):
        streaming = self._streaming
        if streaming is None:
            return
        port, last = streaming
        if time.time() - last >= self.streamPeriod:
            self._streaming = (port, time.time())
            self.streamed += 1
            self.write(streamTelegram(port, self.pdIn.get(port, b""), self.status))
