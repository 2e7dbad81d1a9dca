"""A fake USB IO-Link master on a pseudo-terminal.

The driver side opens the pseudo-terminal's device through pySerial exactly as a real
port. The peer answers one text line for each request line:

    INFO                     the master information as JSON (no answer while `silentInfo` > 0)
    PORTS                    the number of ports
    CFG <port>               "<modeCQ> <modeDIO>" (the pin modes as numbers)
    SET <port> <cq> <dio>    "OK"; "-" leaves a pin's mode as it is
    READ <port> <index>      the parameter bytes as hex
    WRITE <port> <index> <hex>  "OK"
    PD <port>                the process data in as hex

`unplug()` closes the pseudo-terminal (the device name goes away) and `plug()` opens a
new one, which usually has another device name, and serves it with the same state.
`record()` is the serial-port entry of pySerial's port list for the current device.
"""
import contextlib
import json
import os
import select
import threading
import time
import tty

from serial.tools.list_ports_common import ListPortInfo


class SerialMasterPeer:
    def __init__(self, info, vid=0x2843, pid=0x0201, serial="A1", numPorts=2,
                 manufacturer="  Pepperl+Fuchs  ", product="IO-Link-Master02-USB",
                 description="IO-Link USB Master"):
        self.info = dict(info)
        self.usb = {"vid": vid, "pid": pid, "serial_number": serial, "manufacturer": manufacturer,
                    "product": product, "description": description}
        self.numPorts = numPorts
        self.modes = [0] * numPorts
        self.dioModes = [0] * numPorts
        self.params = {}
        self.requests = []
        self.silentInfo = 0
        self._lock = threading.Lock()
        # Set while plug() or unplug() waits for the lock: the serving loop, which
        # takes the lock again as soon as it lets it go, steps aside meanwhile.
        self._claimed = threading.Event()
        self._fds = None
        self.device = None
        self._stop = threading.Event()
        self.plug()
        self._thread = threading.Thread(target=self._serve, name="serial master peer", daemon=True)
        self._thread.start()

    # ---- plugging ----------------------------------------------------------------------

    def plug(self):
        """Opens a new pseudo-terminal; returns its device name."""
        master, slave = os.openpty()
        tty.setraw(slave)
        with self._claim():
            self._fds = (master, slave)
            self.device = os.ttyname(slave)
        return self.device

    def unplug(self):
        with self._claim():
            fds, self._fds = self._fds, None
        if fds:
            for fd in fds:
                os.close(fd)

    @contextlib.contextmanager
    def _claim(self):
        self._claimed.set()
        try:
            with self._lock:
                yield
        finally:
            self._claimed.clear()

    @property
    def plugged(self):
        return self._fds is not None

    def record(self):
        entry = ListPortInfo(self.device, skip_link_detection=True)
        for key, value in self.usb.items():
            setattr(entry, key, value)
        return entry

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.unplug()

    # ---- serving -----------------------------------------------------------------------

    def _serve(self):
        pending = b""
        current = None
        while not self._stop.is_set():
            if self._claimed.is_set():
                self._stop.wait(0.002)
                continue
            # The descriptors are used under the lock only, so that unplug() never
            # closes one that is being read (its number could be reused at once).
            with self._lock:
                fd = self._fds[0] if self._fds else None
                if fd != current:
                    pending, current = b"", fd
                if fd is not None:
                    pending = self._receive(fd, pending)
            if fd is None:
                self._stop.wait(0.02)

    def _receive(self, fd, pending):
        try:
            ready, _, _ = select.select([fd], [], [], 0.02)
            if ready:
                pending += os.read(fd, 1024)
        except OSError:  # no reader on the other side yet
            time.sleep(0.02)
            return pending
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            reply = self._answer(line.decode().split())
            if reply is not None:
                os.write(fd, reply.encode() + b"\n")
        return pending

    def _answer(self, words):
        self.requests.append(" ".join(words))
        cmd, args = words[0], words[1:]
        if cmd == "INFO":
            if self.silentInfo > 0:
                self.silentInfo -= 1
                return None
            return json.dumps(self.info)
        if cmd == "PORTS":
            return str(self.numPorts)
        port = int(args[0])
        if cmd == "CFG":
            return "%d %d" % (self.modes[port], self.dioModes[port])
        if cmd == "SET":
            if args[1] != "-":
                self.modes[port] = int(args[1])
            if args[2] != "-":
                self.dioModes[port] = int(args[2])
            return "OK"
        if cmd == "READ":
            return self.params.get((port, int(args[1])), b"\x00").hex()
        if cmd == "WRITE":
            self.params[(port, int(args[1]))] = bytes.fromhex(args[2])
            return "OK"
        if cmd == "PD":
            return bytes([port, 0x55]).hex()
        return "ERR"
