"""The short way of the HTTP base driver's requests: a request on a kept-alive connection is
written and its reply read by the driver itself. What a peer sees and what a caller gets
must be what urllib3 gives: the same request bytes, the same response or error for every
kind of reply, the same reuse of connections, retries, time-outs and connection limit.
The reference is the same driver with a pool manager of the test's own, which the short
way leaves to urllib3."""
import gzip
import os
import re
import subprocess
import sys
import threading
import time
import tomllib

import pytest
import urllib3
import urllib3.connection
import urllib3.connectionpool
from packaging.requirements import Requirement

import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, SHORT_WAY, RawHttpPeer, reply
from support.transport import FakeHttpDriver

pytestmark = pytest.mark.usefixtures("loopback_only")

HOST = "127.0.1.80"
# Beyond a deadline: a busy machine's delay. A wait for the wrong thing (the whole reply, which
# comes later than that or ends the request without an error) is caught all the same.
MARGIN = 1.5


class UrllibOnly(urllib3.PoolManager):
    """A pool manager the short way does not take: every request goes through urllib3."""


@pytest.fixture
def drivers(api):
    made = []

    def make(options=None, reference=False, timeout=5.0):
        d = FakeHttpDriver({"interfaces": "127.0.0.1", **(options or {})}, timeout=timeout)
        if reference:
            d._http.__class__ = UrllibOnly
        made.append(d)
        return d
    yield make
    for d in made:
        d.close()


@pytest.fixture
def urllib3_requests(monkeypatch):
    """Counts the requests that urllib3's connection wrote itself."""
    sent = []
    plain = urllib3.connection.HTTPConnection.request

    def counting(self, *args, **kwargs):
        sent.append(args[:2])
        return plain(self, *args, **kwargs)
    monkeypatch.setattr(urllib3.connection.HTTPConnection, "request", counting)
    return sent


# ---- what the peer sees ----

@pytest.mark.parametrize("port, call", [
    pytest.param(0, lambda d, a: d.getHttp(a + "/x", None), id="GET without headers"),
    pytest.param(0, lambda d, a: d.getHttp(a + "/x/y?z=1&w=%2F:@", {"Content-Type": "application/json", "X-A": "b c"},
                                            2.0), id="GET, headers, query, own time-out"),
    pytest.param(0, lambda d, a: d.postHttp(a + "/p", '{"a": "\u00e9\u20ac"}',
                                             {"Content-Type": "application/json", "Authorization": "Basic abc"}),
                 id="POST, text body"),
    pytest.param(0, lambda d, a: d.postHttp(a + "/p", b"\x00\x01raw", {}, 2.0), id="POST, byte body"),
    pytest.param(0, lambda d, a: d.postHttp(a + "/p", None, None), id="POST without body"),
    pytest.param(0, lambda d, a: d.postHttp(a, '{"code":"request"}', None), id="POST to the host alone"),
    pytest.param(0, lambda d, a: d.deleteHttp(a + "/d", None, {"Authorization": "x"}), id="DELETE without body"),
    pytest.param(0, lambda d, a: d.deleteHttp(a + "/d", "{}", {"Content-Type": "application/json"}, 2.0),
                 id="DELETE with body"),
    pytest.param(80, lambda d, a: d.getHttp(a.split(":")[0] + "/x", {"Accept": "*/*"}), id="GET, default port"),
])
def test_the_request_bytes_are_urllib3s(drivers, urllib3_requests, port, call):
    d = drivers()
    with RawHttpPeer(HOST, port=port) as peer:
        for _ in range(3):
            assert call(d, peer.netloc).data == b'{"v": 1}'
    # it made the connection; the others took the short way (when it is not switched off)
    assert len(urllib3_requests) == (1 if SHORT_WAY else 3)
    assert peer.requests[0] == peer.requests[1] == peer.requests[2]
    assert peer.connections == 1


# ---- what the caller gets ----

def outcome(call):
    try:
        r = call()
        return ("reply", r.status, r.reason, r.version, r.data, list(r.headers.items()), r.headers.get("x-a"),
                r.read(), r.isclosed(), r.tell(), r.length_remaining)
    except urllib3.exceptions.ReadTimeoutError as e:
        return type(e), str(e).rsplit(":", 1)[-1].split("(")[0]  # without the pool and the seconds
    except Exception as e:  # noqa: BLE001  (the kind and text are compared)
        return type(e), re.sub(r"(port=|%s:)\d+" % re.escape(HOST), r"\1N", str(e))  # without the peer's port


CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\n{\"v\"\r\n5\r\n: 22}\r\n0\r\nTrailer: x\r\n\r\n"
REPLIES = [
    pytest.param(reply(body=b'{"v": 2}'), id="content-length"),
    pytest.param(CHUNKED, id="chunked, extension and trailer"),
    pytest.param([reply(body=b'{"v": 3}', headers=[("Connection", "close")]), "close"], id="connection close"),
    pytest.param([b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", "close"], id="close-delimited"),
    pytest.param([b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "close"], id="HTTP/1.0"),
    pytest.param(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nKeep-Alive: timeout=5\r\n\r\nok", id="HTTP/1.0 kept alive"),
    pytest.param(reply(204, b"", reason="No Content"), id="no content"),
    pytest.param(b"HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a:  2 \r\nX-F: a \r\n  b\r\n\tc\r\nContent-Length: 2\r\n\r\nok",
                 id="repeated and folded headers"),
    # field values as RFC 9110 (section 5.5) has them: no blanks or tabs around, a bare CR,
    # LF or NUL inside one a space
    pytest.param(b"HTTP/1.1 200 OK\r\nX-A:\t a \t\r\nX-B: \x00b\x00 c \x00\r\nX-C: a\x0b \r\nX-D:  \r\n"
                 b"X-F: \r\n d \r\n \r\nContent-Length: 2\r\n\r\nok", id="blanks and NUL around and inside values"),
    pytest.param(b"HTTP/1.1 200 OK\r\nX-A: a\r b\r\nX-B: c\n\td \r\nx-a: \x00\r\nContent-Length: 2\r\n\r\nok",
                 id="bare CR and LF inside values, repeated"),
    pytest.param(b"HTTP/1.1 200 OK\nX-A:  a \n\tb \nX-A: \nContent-Length: 2\n\nok", id="bare LF line ends"),
    pytest.param(b"HTTP/1.1 100 Continue\r\nX: 1\r\n\r\n" + reply(body=b"after"), id="interim reply"),
    pytest.param(reply(body=gzip.compress(b'{"v": "zipped"}'), headers=[("Content-Encoding", "gzip")]),
                 id="gzip"),
    pytest.param(reply(404, b'{"code":404}', reason="Not Found"), id="error status"),
    pytest.param(reply(301, b"", headers=[("Location", "/elsewhere")], reason="Moved"), id="redirect"),
    pytest.param(reply(301, b"", headers=[("Location", "/elsewhere"), ("Retry-After", "soon")], reason="Moved"),
                 id="redirect, invalid retry after"),
    pytest.param(reply(503, b"busy", headers=[("Retry-After", "0")], reason="Busy"), id="busy, retry after"),
    pytest.param("close", id="no reply"),
    pytest.param(["reset"], id="reset"),
    pytest.param([b"HTX/1.1 200 OK\r\n\r\n", "close"], id="bad status line"),
    pytest.param([b"HTTP/2 200 OK\r\n\r\n", "close"], id="unknown protocol"),
    pytest.param([b"HTTP/1.1 200 OK\r\nX: " + b"y" * 70000 + b"\r\n\r\n", "close"], id="overlong header line"),
    pytest.param([b"HTTP/1.1 200 OK\r\n" + b"X: y\r\n" * 100 + b"\r\n", "close"], id="too many headers"),
    pytest.param([b"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + b"x" * 20, "close"], id="truncated body"),
    pytest.param([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "close"], id="truncated chunk"),
    pytest.param([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "close"], id="bad chunk size"),
    pytest.param(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", id="conflicting lengths"),
    pytest.param([b"HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 2\r\n\r\nok", "close"], id="header without colon"),
]


@pytest.mark.parametrize("answer", REPLIES)
@pytest.mark.parametrize("own_timeout", [True, False], ids=["own time-out", "pool time-out"])
def test_every_reply_gives_what_urllib3_gives(drivers, urllib3_requests, answer, own_timeout):
    def answers(request, index):
        if index == 1:
            return answer
        return OK
    results, connections = [], []
    for reference in (False, True):
        d = drivers(reference=reference)
        with RawHttpPeer(HOST, answers) as peer:
            get = (lambda: d.getHttp(peer.netloc + "/r", None, 2.0)) if own_timeout else \
                (lambda: d.getHttp(peer.netloc + "/r", None))
            get()
            results.append(outcome(get))
            results.append(outcome(get))  # the connection as the reply left it
            connections.append(peer.connections)
    fast, plain = results[:2], results[2:]
    assert fast == plain
    assert connections[0] == connections[1]


def test_a_retried_request_still_follows_a_redirect(drivers):
    later = {1: "close", 2: reply(302, b"", headers=[("Location", "/moved")], reason="Found")}
    results, paths = [], []
    for reference in (False, True):
        d = drivers(reference=reference)
        with RawHttpPeer(HOST, lambda request, index: later.get(index, OK)) as peer:
            d.getHttp(peer.netloc + "/r", None)
            results.append(outcome(lambda: d.getHttp(peer.netloc + "/r", None)))
            paths.append([r.split(b" ")[1] for r in peer.requests])
    assert results[0] == results[1] and results[0][:2] == ("reply", 200)
    assert paths[0] == paths[1] == [b"/r", b"/r", b"/r", b"/moved"]


def test_replies_larger_than_the_limit_are_refused(drivers):
    body = {"/announced": reply(body=b"x" * 1001),
            # the short way refuses at the size line of the chunk too many; urllib3 reads into it
            "/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + b"x" * 600 + b"\r\n258\r\n" +
                        (b"" if SHORT_WAY else b"x" * 600 + b"\r\n0\r\n\r\n"),
            "/huge-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n" +
                           (b"" if SHORT_WAY else b"x" * 70000),
            "/to-the-end": [b"HTTP/1.1 200 OK\r\n\r\n" + b"x" * 1001, "close"],
            "/fits": reply(body=b"x" * 1000)}
    d = drivers({"maxReplySize": 1000})
    with RawHttpPeer(HOST, lambda request, index: body[request.split(b" ")[1].decode()]) as peer:
        d.getHttp(peer.netloc + "/fits", None, 2.0)
        for path in ("/announced", "/chunked", "/huge-chunk", "/to-the-end"):
            with pytest.raises(Tarvosk.DriverException,
                               match="^Reply from %s larger than the limit of 1000 bytes$" % peer.netloc):
                d.getHttp(peer.netloc + path, None, 2.0)
            assert d.getHttp(peer.netloc + "/fits", None, 2.0).data == b"x" * 1000


# ---- a kept-alive connection the peer closed ----

@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("found", ["by the pool", "at the send"])
def test_a_closed_kept_alive_connection_runs_the_request_once_more_through_urllib3(
        drivers, urllib3_requests, monkeypatch, method, found):
    if found == "at the send" and not SHORT_WAY:
        pytest.skip("urllib3 sends on a connection its pool took for alive and fails with it")
    d = drivers()
    with RawHttpPeer(HOST, lambda request, index: [OK, "reset"] if index == 0 else OK) as peer:
        d._reqHttp(method, peer.netloc + "/r", None, {}, 2.0)
        assert peer.wait(lambda: peer.open == 0)
        time.sleep(0.05)  # the reset has reached the driver's socket
        if found == "at the send":  # the pool's own check misses it (the peer closes just then)
            monkeypatch.setattr(urllib3.connectionpool, "is_connection_dropped", lambda conn: False)
        assert d._reqHttp(method, peer.netloc + "/r", None, {}, 2.0).data == b'{"v": 1}'
    assert len(peer.requests) == 2 and peer.requests[0] == peer.requests[1]
    assert peer.connections == 2 and len(urllib3_requests) == 2


# ---- time-outs ----

@pytest.mark.parametrize("method, own_timeout, error, attempts", [
    ("GET", True, urllib3.exceptions.ReadTimeoutError, 1),
    ("POST", True, urllib3.exceptions.ReadTimeoutError, 1),
    ("GET", False, urllib3.exceptions.MaxRetryError, 4),
    ("POST", False, urllib3.exceptions.ReadTimeoutError, 1),  # never sent twice
])
def test_a_reply_that_does_not_come_times_out_as_with_urllib3(drivers, method, own_timeout, error, attempts):
    timeout = 0.3
    d = drivers(timeout=timeout)
    with RawHttpPeer(HOST, lambda request, index: OK if index == 0 else [("sleep", 5.0), OK]) as peer:
        d._reqHttp(method, peer.netloc + "/r", None, {})
        t0 = time.monotonic()
        with pytest.raises(error) as raised:
            d._reqHttp(method, peer.netloc + "/r", None, {}, timeout if own_timeout else 0)
        assert time.monotonic() - t0 < attempts * timeout + MARGIN
        assert peer.wait(lambda: len(peer.requests) == 1 + attempts)
        time.sleep(0.1)
        assert len(peer.requests) == 1 + attempts
    cause = raised.value.reason if error is urllib3.exceptions.MaxRetryError else raised.value
    assert isinstance(cause, urllib3.exceptions.ReadTimeoutError)
    assert "Read timed out. (read timeout=0." in str(cause)


@pytest.mark.parametrize("steps", [
    pytest.param([("drip", 0.03, OK)], id="the whole reply"),
    pytest.param([OK[:-8], ("drip", 0.1, OK[-8:])], id="the body"),
])
def test_a_dripping_reply_ends_by_the_deadline(drivers, steps):
    d = drivers()
    with RawHttpPeer(HOST, lambda request, index: OK if index == 0 else steps) as peer:
        d.getHttp(peer.netloc + "/r", None, 0.5)
        t0 = time.monotonic()
        with pytest.raises(urllib3.exceptions.ReadTimeoutError):
            d.getHttp(peer.netloc + "/r", None, 0.5)
        assert time.monotonic() - t0 < 0.5 + MARGIN  # the whole reply drips for 2.3 s, the body for 0.8 s


# ---- the connection limit ----

def test_the_connection_limit_holds_for_many_threads(drivers):
    d = drivers()
    d._http = None
    d.initHttp(2)
    results = []
    with RawHttpPeer(HOST, lambda request, index: [("sleep", 0.02), OK]) as peer:
        def run():
            for _ in range(5):
                results.append(d.getHttp(peer.netloc + "/r", None, 2.0).data)
        threads = [threading.Thread(target=run) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
    assert results == [b'{"v": 1}'] * 30
    assert peer.max_open <= 2 and peer.connections <= 2


def test_closing_the_driver_closes_its_kept_alive_connections(drivers):
    """The pools are closed, not only forgotten: a reply the caller still holds keeps its
    pool alive, and with it the connection, until the pool is collected."""
    with RawHttpPeer(HOST) as peer:
        d = drivers()
        d.getHttp(peer.netloc + "/x", None)
        kept = d.getHttp(peer.netloc + "/y", None)
        assert (peer.connections, peer.open) == (1, 1)
        d.close()
        deadline = time.monotonic() + 2.0
        while peer.open and time.monotonic() < deadline:
            time.sleep(0.01)
        assert peer.open == 0 and kept.status == 200


# ---- stepping aside ----

PROCESS = r'''
import logging, sys
sys.path.insert(0, sys.argv[1])
import urllib3, urllib3.connection, urllib3.response
lines = []
class Kept(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logging.getLogger("kestrix.base").addHandler(Kept())
logging.getLogger("kestrix.base").setLevel(logging.DEBUG)
%s
from peers.http_wire import RawHttpPeer
from support.transport import FakeHttpDriver
sent = []
plain = urllib3.connection.HTTPConnection.request
def counting(self, *args, **kwargs):
    sent.append(1)
    return plain(self, *args, **kwargs)
urllib3.connection.HTTPConnection.request = counting
d = FakeHttpDriver({"interfaces": "127.0.0.1"})
with RawHttpPeer("127.0.1.82") as peer:
    for _ in range(3):
        try:
            assert d.getHttp(peer.netloc + "/x", None).data == b'{"v": 1}'
        except KeyboardInterrupt:
            lines.append("KeyboardInterrupt")
d.close()
print(len(sent))
for line in lines:
    print(line)
'''


def three_requests(change, switch=None):
    """What PROCESS prints after `change`: the count of requests urllib3 sent, then the lines logged."""
    env = {k: v for k, v in os.environ.items() if k != "KX_HTTP_SHORT_WAY"}
    if switch is not None:
        env["KX_HTTP_SHORT_WAY"] = switch
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, "-P", "-c", PROCESS % change, tests], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


WITH_EXTRA = '''
made = urllib3.response.HTTPResponse.__init__
def init(self, *args, **kwargs):
    made(self, *args, **kwargs)
    self._newer = None
urllib3.response.HTTPResponse.__init__ = init
'''


@pytest.mark.parametrize("change, switch, line", [
    ("", None, None),
    ("", "1", None),
    ("", "0", "HTTP requests take urllib3's own path: switched off (KX_HTTP_SHORT_WAY=0)"),
    (WITH_EXTRA, None, "HTTP requests take urllib3's own path: urllib3's response or header dictionary has another "
                       "attribute layout (_fp, _fp_bytes_read, _body, ...)"),
], ids=["as tested", "switched on", "switched off", "another response layout"])
def test_the_short_way_steps_aside_for_a_urllib3_it_does_not_know(loopback_only, change, switch, line):  # noqa: F811
    out = three_requests(change, switch)
    if line is None:  # the first request connects through urllib3, the others take the short way
        assert out == ["1"]
    else:  # every request through urllib3, one line saying why
        assert out == ["3", line]


def urllib3_requirement():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml"), "rb") as f:
        listed = tomllib.load(f)["project"]["dependencies"]
    return next(r for r in map(Requirement, listed) if r.name == "urllib3")


@pytest.mark.parametrize("version", ["2.8.0", "2.8.2", "2.9.0", "3.0.0", "1.26.20"])
def test_the_short_way_serves_only_the_urllib3_the_dependency_list_admits(loopback_only, version):  # noqa: F811
    """The installed urllib3 is served (above); a release beside it is served only when
    pyproject.toml admits it, since the short way gives what one release gives."""
    out = three_requests("urllib3.__version__ = %r" % version)
    if version in urllib3_requirement().specifier:
        assert out == ["1"]
    else:
        assert out == ["3", "HTTP requests take urllib3's own path: urllib3 %s is not a version it was tested with (%s)"
                       % (version, urllib3.__version__)]


# The first-use check makes a connection to port 1 (never connected); the first one it
# makes is stopped as Ctrl+C stops a program.
STOPPED_ONCE = '''
made = urllib3.connection.HTTPConnection.__init__
stops = [KeyboardInterrupt]
def init(self, *args, **kwargs):
    if kwargs.get("port") == 1 and stops:
        raise stops.pop()
    made(self, *args, **kwargs)
urllib3.connection.HTTPConnection.__init__ = init
'''


def test_a_request_to_stop_during_the_short_ways_check_goes_through(loopback_only):  # noqa: F811
    # The first request stops, with no line saying the short way steps aside; the check runs
    # again at the second request (which connects through urllib3), and the third takes the
    # short way.
    assert three_requests(STOPPED_ONCE) == ["1", "KeyboardInterrupt"]
