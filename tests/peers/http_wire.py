"""Fake HTTP master that works on the raw bytes: it records each request exactly as it came
(head and body) and answers with the bytes, pauses and closes its `answer` gives.

    def answer(request, index):   # request: the raw bytes; index: 0, 1, ... over all connections
        return OK                 # bytes, or a list of steps:
                                  #   bytes, ("sleep", s), ("drip", s, bytes), "close", "reset"

    with RawHttpPeer("127.0.1.80", answer) as peer:
        ... peer.netloc, peer.requests, peer.connections ...

A connection stays open after an answer unless the answer ends with "close" or "reset".
"""
import socket
import threading

from .base import Peer

POLL = 0.05
OK = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"v\": 1}"


def reply(status=200, body=b"{}", headers=(), reason="OK"):
    """A reply with the body's Content-Length unless `headers` brings a framing of its own."""
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    names = {name.lower() for name, _ in headers}
    if "content-length" not in names and "transfer-encoding" not in names:
        lines.append("Content-Length: %d" % len(body))
    lines += ["%s: %s" % kv for kv in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def _content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


class RawHttpPeer(Peer):
    def __init__(self, host, answer=lambda request, index: OK, port=0):
        super().__init__()
        self.answer = answer
        self.requests = []
        self.connections = 0
        self.open = 0
        self.max_open = 0
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._threads = []
        self._conns = []
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listen.bind((host, port))
        self._listen.listen(16)
        self._listen.settimeout(POLL)
        self.address = self._listen.getsockname()
        self._spawn(self._accept_loop)

    @property
    def netloc(self):
        return "%s:%s" % self.address

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, name="RawHttpPeer %s:%s" % self.address, daemon=True)
        with self._lock:
            self._threads.append(t)
        t.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listen.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(POLL)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self.connections += 1
                self.open += 1
                self.max_open = max(self.max_open, self.open)
                self._conns.append(conn)
            self._spawn(self._serve, conn)

    def _read_request(self, conn, buf):
        """One whole request from `buf` and the connection: (request, rest), or None at its end."""
        while True:
            head_end = buf.find(b"\r\n\r\n")
            if head_end >= 0:
                end = head_end + 4 + _content_length(buf[:head_end])
                if len(buf) >= end:
                    return buf[:end], buf[end:]
            try:
                data = conn.recv(65536)
            except socket.timeout:
                if self._stop.is_set():
                    return None
                continue
            except OSError:
                return None
            if not data:
                return None
            buf += data

    def _serve(self, conn):
        buf = b""
        try:
            while not self._stop.is_set():
                got = self._read_request(conn, buf)
                if got is None:
                    return
                request, buf = got
                with self._lock:
                    index = len(self.requests)
                    self.requests.append(request)
                if not self._send(conn, self.answer(request, index)):
                    return
        finally:
            with self._lock:
                self.open -= 1
                if conn in self._conns:
                    self._conns.remove(conn)
            conn.close()

    def _send(self, conn, answer):
        """Carries out the answer's steps; false when the connection is to end."""
        steps = [answer] if isinstance(answer, (bytes, str)) else answer
        try:
            for step in steps:
                if step == "close":
                    return False
                if step == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    return False
                if isinstance(step, bytes):
                    conn.sendall(step)
                elif step[0] == "sleep":
                    if self._stop.wait(step[1]):
                        return False
                elif step[0] == "drip":
                    for i in range(len(step[2])):
                        if self._stop.wait(step[1]):
                            return False
                        conn.sendall(step[2][i:i + 1])
        except OSError:
            return False
        return True

    def stop(self):
        self._stop.set()
        self._listen.close()
        with self._lock:
            threads = list(self._threads)
        for t in threads:
            t.join(5)
