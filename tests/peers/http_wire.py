"""Fake HTTP master that works on the raw bytes: it records each request exactly as it came
(head and body) and answers with the bytes, pauses and closes its `answer` gives.

    def answer(request, index):   # request: the raw bytes; index: 0, 1, ... over all connections
        return OK                 # bytes, or a list of steps:
                                  #   bytes, ("sleep", s), ("drip", s, bytes), "close", "reset"

    with RawHttpPeer("127.0.1.80", answer) as peer:
        ... peer.netloc, peer.requests, peer.connections ...

A connection stays open after an answer unless the answer ends with "close" or "reset".
A peer made with once=True takes each request line (method and target) once: a request
whose line came before (a request sent again) is answered with AGAIN, not by `answer`,
and its line is kept in `again`.
"""
import os
import socket

from .tcp import TcpServerPeer

OK = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"v\": 1}"


def reply(status=200, body=b"{}", headers=(), reason="OK"):
    """A reply with the body's Content-Length unless `headers` brings a framing of its own."""
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    names = {name.lower() for name, _ in headers}
    if "content-length" not in names and "transfer-encoding" not in names:
        lines.append("Content-Length: %d" % len(body))
    lines += ["%s: %s" % kv for kv in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


AGAIN = reply(409, b'{"again": true}', reason="Conflict")  # the answer to a request sent again (once=True)


def _content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


class RawHttpPeer(TcpServerPeer):
    def __init__(self, host, answer=lambda request, index: OK, port=0, once=False):
        self.answer = answer
        self.once = once
        self.requests = []
        self.again = []  # the lines of requests sent again (once=True)
        self._lines = set()
        self.connections = 0
        self.open = 0
        self.max_open = 0
        super().__init__(host, port, backlog=16)

    @property
    def netloc(self):
        return "%s:%s" % self.address

    def _accepted(self, conn):
        self.connections += 1
        self.open += 1
        self.max_open = max(self.max_open, self.open)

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
                line = request.split(b"\r\n", 1)[0]
                with self._lock:
                    index = len(self.requests)
                    self.requests.append(request)
                    repeated = self.once and line in self._lines
                    self._lines.add(line)
                    if repeated:
                        self.again.append(line)
                if not self._send(conn, AGAIN if repeated else self.answer(request, index)):
                    return
        finally:
            with self._lock:
                self.open -= 1
            self._forget(conn)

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


# Whether the driver's HTTP requests may take the short way in this run (the switch
# KX_HTTP_SHORT_WAY=0 sends every request along urllib3's own path).
SHORT_WAY = os.environ.get("KX_HTTP_SHORT_WAY") != "0"
