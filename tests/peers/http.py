"""Fake HTTP master on a loopback address.

    def handler(req):                       # req.method, req.path, req.headers, req.body
        return 200, b'{"ok": 1}'            # or (status, body, {header: value or None to drop it})

    with HttpPeer("127.0.0.4", handler=handler) as peer:
        url = "%s:%s/path" % peer.address   # what the drivers put after "http://"

Faults (see faults.py) apply per request: "delay" holds the answer back, "drop" and "close"
close the connection without an answer, "reset" aborts it, "truncate" announces the whole
body but sends only its first n bytes, "split" sends the answer in two pieces, "corrupt"
inverts the last body byte, "drip" sends the answer a byte at a time, "raw" sends the given
bytes in place of the answer and closes. `requests` lists every request received,
`connections` counts the connections accepted.
"""
import collections
import http.server
import socket
import sys
import threading

from .base import Peer

Request = collections.namedtuple("Request", "method path headers body")


def ok_handler(req):
    return 200, b"{}"


class _Server(http.server.ThreadingHTTPServer):
    # A connection's thread is a daemon thread, so that a peer still serving (an answer held
    # back) never keeps its process from ending; the peer's stop joins them all the same.
    daemon_threads = True
    block_on_close = False

    def __init__(self, addr, peer):
        self.peer = peer
        self.open_conns = set()
        self.conns_lock = threading.Lock()
        self.conn_threads = []
        super().__init__(addr, _Handler)

    def process_request(self, request, client_address):
        thread = threading.Thread(target=self.process_request_thread, args=(request, client_address),
                                  name="HttpPeer connection %s:%s" % client_address[:2], daemon=True)
        with self.conns_lock:
            self.open_conns.add(request)
            self.peer.connections += 1
            self.conn_threads = [t for t in self.conn_threads if t.is_alive()] + [thread]
        thread.start()

    def join_conn_threads(self):
        with self.conns_lock:
            threads, self.conn_threads = self.conn_threads, []
        for thread in threads:
            thread.join()

    def shutdown_request(self, request):
        with self.conns_lock:
            self.open_conns.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        # A client that closes its connection while a reply is being written (a refused
        # over-long reply, an overall time-out) is part of the tests, not a fault of the peer.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 5
    disable_nagle_algorithm = True  # an answer goes out at once, never held for an acknowledgement

    def log_message(self, *args):
        pass

    def _serve(self):
        peer = self.server.peer
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Request(self.command, self.path, dict(self.headers), body)
        with peer.lock:
            peer.requests.append(req)
        fault = peer.faults.next()
        answer = peer.handler(req)
        status, data = answer[0], answer[1]
        extra = answer[2] if len(answer) > 2 else {}
        if isinstance(data, str):
            data = data.encode()
        if fault.name == "raw":
            self.close_connection = True
            self.wfile.write(fault.args[0])
            self.wfile.flush()
            return
        if fault.name in ("drop", "close"):
            self.close_connection = True
            return
        if fault.name == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.close_connection = True
            return
        if fault.name == "delay" and peer.stopping.wait(fault.args[0]):
            self.close_connection = True
            return
        head = "HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("",))[0])
        headers = {"Content-Type": "application/json", "Content-Length": str(len(data))}
        headers.update(extra)
        headers = {k: v for k, v in headers.items() if v is not None}  # None drops a header
        if "Content-Length" not in headers:
            self.close_connection = True  # the body ends with the connection
        head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
        raw = head.encode("latin-1") + fault.corrupt(data) if fault.name != "split" else head.encode("latin-1") + data
        if fault.name == "truncate":
            self.close_connection = True
        if fault.name == "drip":
            self.close_connection = True
            try:
                for i in range(len(raw)):
                    if peer.stopping.wait(fault.args[0]):
                        break
                    self.wfile.write(raw[i:i + 1])
                    self.wfile.flush()
            except OSError:
                pass
            return
        if fault.name == "split":
            n = len(head) + fault.args[0]
            self.wfile.write(raw[:n])
            self.wfile.flush()
            peer.stopping.wait(fault.args[1] if len(fault.args) > 1 else 0.05)
            raw = raw[n:]
        self.wfile.write(raw)
        self.wfile.flush()

    do_GET = do_POST = do_DELETE = do_PUT = _serve


class HttpPeer(Peer):
    def __init__(self, host="127.0.0.1", port=0, handler=ok_handler):
        self.handler = handler
        self.requests = []
        self.connections = 0  # connections accepted
        super().__init__()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self._server = _Server((host, port), self)
        self.address = self._server.server_address[:2]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="HttpPeer %s:%s" % self.address, daemon=True)
        self._thread.start()

    @property
    def netloc(self):
        """Host and port as the drivers write them after "http://"."""
        return "%s:%s" % self.address

    def stop(self):
        self.stopping.set()
        self._server.shutdown()
        self._thread.join(5)
        with self._server.conns_lock:
            conns = list(self._server.open_conns)
        for conn in conns:  # ends keep-alive connections that wait for a next request
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._server.join_conn_threads()
