"""Fake TCP master: answers each received chunk with the reply of a handler.

    with TcpPeer("127.0.0.2", handler=lambda req: b"R" + req) as peer:
        ... connect to peer.address ...
        peer.script("drop", ("split", 2))

Each accepted connection is served in its own thread; every receive is one request.
`requests` lists the received chunks, `accepted` counts the connections.
"""
import socket
import threading

from .base import Peer

POLL = 0.05


def echo(request):
    return request


class TcpServerPeer(Peer):
    """A listening socket whose accepted connections are each served in a thread of their
    own (`_serve(conn)`, given by the subclass); `stop()` ends them all."""

    def __init__(self, host, port=0, backlog=8):
        super().__init__()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._threads = []
        self._conns = []
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listen.bind((host, port))
        self._listen.listen(backlog)
        self._listen.settimeout(POLL)
        self.address = self._listen.getsockname()
        self._spawn(self._accept_loop)

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, name="%s %s:%s" % ((type(self).__name__,) + self.address),
                             daemon=True)
        with self._lock:
            self._threads.append(t)
        t.start()

    def _accepted(self, conn):
        """Called under the lock for each new connection."""

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listen.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(POLL)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # replies go out at once
            with self._lock:
                self._accepted(conn)
                self._conns.append(conn)
            self._spawn(self._serve, conn)

    def _forget(self, conn):
        """Ends a served connection (called once its serving thread is done with it)."""
        with self._lock:
            if conn in self._conns:
                self._conns.remove(conn)
        conn.close()

    def stop(self):
        self._stop.set()
        self._listen.close()
        with self._lock:
            threads = list(self._threads)
        for t in threads:
            t.join(5)


class TcpPeer(TcpServerPeer):
    def __init__(self, host="127.0.0.1", port=0, handler=echo):
        self.handler = handler
        self.requests = []
        self.accepted = 0
        super().__init__(host, port)

    def wait_accepted(self, count, timeout=5.0):
        """Waits until `count` connections have been accepted; true when they have."""
        return self.wait(lambda: self.accepted >= count, timeout)

    def push(self, data):
        """Sends `data` unasked on every open connection (a late or stray reply)."""
        with self._lock:
            conns = list(self._conns)
        for conn in conns:
            try:
                conn.sendall(data)
            except OSError:
                pass

    def _accepted(self, conn):
        self.accepted += 1

    def _serve(self, conn):
        try:
            while not self._stop.is_set():
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                with self._lock:
                    self.requests.append(data)
                fault = self.faults.next()
                reply = self.handler(data)
                if not self._answer(conn, fault, reply):
                    return
        finally:
            self._forget(conn)

    def _answer(self, conn, fault, reply):
        """Sends the reply as `fault` says; false when the connection is done."""
        name = fault.name
        if name == "drop" or reply is None:
            return True
        if name == "close":
            return False
        if name == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return False
        if name == "delay" and self._stop.wait(fault.args[0]):
            return False
        try:
            if name == "drip":
                for i in range(len(reply)):
                    if self._stop.wait(fault.args[0]):
                        return False
                    conn.sendall(reply[i:i + 1])
            elif name == "split":
                n = fault.args[0]
                pause = fault.args[1] if len(fault.args) > 1 else 0.05
                conn.sendall(reply[:n])
                if self._stop.wait(pause):
                    return False
                conn.sendall(reply[n:])
            else:
                conn.sendall(fault.corrupt(reply))
            if name == "extra":
                conn.sendall(fault.args[0])
        except OSError:
            return False
        return True
