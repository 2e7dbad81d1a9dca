"""Fake UDP master (or a group of them): answers datagrams with the replies of a handler.

    def handler(data, sender):
        return [("127.0.0.5", b"reply of .5"), b"reply from the listening address"]

    with UdpPeer("127.0.0.3", 1999, handler) as peer:
        ...

The handler returns None (no answer), bytes (one answer from the listening address), or a
list whose items are bytes or (source host, bytes): an answer sent from another loopback
address, so that one peer can stand for several masters of a network. Faults (see faults.py)
apply to each request's answers: "split" sends two datagrams, "extra" one more.
"""
import socket
import threading

from .base import Peer

POLL = 0.05


class UdpPeer(Peer):
    def __init__(self, host="127.0.0.1", port=0, handler=None):
        self.handler = handler
        self.requests = []
        super().__init__()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._senders = {}
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if port:
            # a fixed port (in a namespace of the test's own) is shared with the sockets bound
            # to it on every address; an ephemeral one is not: the kernel may give the same
            # ephemeral port to sharing sockets of two processes, and one would receive the
            # other's datagrams
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.settimeout(POLL)
        self.address = self._sock.getsockname()
        self._thread = threading.Thread(target=self._loop, name="UdpPeer %s:%s" % self.address, daemon=True)
        self._thread.start()

    def send(self, data, dest, source=None):
        """Sends one datagram unasked, from the listening address or from `source`."""
        self._sender(source).sendto(data, dest)

    def _sender(self, source):
        if source is None or source == self.host:
            return self._sock
        with self._lock:
            s = self._senders.get(source)
            if s is None:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((source, 0))
                self._senders[source] = s
            return s

    def _loop(self):
        while not self._stop.is_set():
            try:
                data, sender = self._sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.requests.append((data, sender))
            fault = self.faults.next()
            answers = self.handler(data, sender) if self.handler else None
            if answers is None or fault.name in ("drop", "close", "reset"):
                continue
            if isinstance(answers, (bytes, bytearray)):
                answers = [answers]
            if fault.name == "delay" and self._stop.wait(fault.args[0]):
                return
            for item in answers:
                source, payload = item if isinstance(item, tuple) else (None, item)
                self._answer(self._sender(source), fault, bytes(payload), sender)

    def _answer(self, sock, fault, payload, dest):
        try:
            if fault.name == "split":
                n = fault.args[0]
                sock.sendto(payload[:n], dest)
                sock.sendto(payload[n:], dest)
            else:
                sock.sendto(fault.corrupt(payload), dest)
            if fault.name == "extra":
                sock.sendto(fault.args[0], dest)
        except OSError:
            pass

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self._sock.close()
        with self._lock:
            for s in self._senders.values():
                s.close()
            self._senders.clear()


def construct_beside_holder(held, port, construct):
    """Calls `construct()` while another program (a second tool's base driver) keeps local UDP
    `port` with sharing, or while nobody does (`held` false). Run it in a network namespace of
    the test's own."""
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if held:
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            other.bind(("", port))
        construct()
    finally:
        other.close()


def held_port_warning(driver, port):
    """The warning of a base driver whose shared local UDP port another program holds."""
    return ("WARNING: %s: UDP port %d is already in use by another program; replies and events of some "
            "masters may reach the other program" % (driver, port))
