"""Fault tables of the framework's transports against their fake peers: what a hostile or
broken peer does (silence, drip, reset, split, truncation, oversize, corruption, stale and
unasked replies, flood, disconnect during a call) and what the exchange gives for it: the
specified exception within the configured time-out plus a margin, or the right value,
never another exchange's bytes; no thread or descriptor left behind."""
import time

import pytest
import urllib3

import kestrix.base.Tarvosk as Tarvosk
from peers import HttpPeer, TcpPeer, loopback_only  # noqa: F401  (fixture)
from support.descriptors import no_fd_left  # noqa: F401  (fixture)
from support.transport import FakeHttpDriver, FakeIpBaseDriver, FakeTcpMaster, tcp_master_reply

pytestmark = pytest.mark.usefixtures("loopback_only")

TIMEOUT = 0.4
MARGIN = 0.6  # a TCP exchange that waited out its receive passes (3 x TIMEOUT) runs past it
# An HTTP request that waited for the late reply (2 s) or the whole drip (3 s) would end
# without an error; the bound only needs to tell a hang, with room for a busy machine.
HTTP_MARGIN = 1.5
TCP_HOST = "127.0.1.71"
HTTP_HOST = "127.0.1.72"


# ---- TCP master exchange ----

@pytest.fixture
def tcp(no_fd_left, api):
    base = FakeIpBaseDriver()
    with TcpPeer(TCP_HOST, handler=tcp_master_reply) as peer:
        master = FakeTcpMaster(base, TCP_HOST, peer.port, {"tcpTimeout": TIMEOUT, "receiveRetries": 3})
        master.connect()
        yield master, peer
        master.disconnect(force=True)
    base.close()


FLOOD = b"F" * (3 << 20)

# fault, what the exchange of b"abc" gives (bytes, or the exception), and whether the
# next exchange must still get its own reply
TCP_TABLE = [
    pytest.param(None, b"R:abc", id="ok"),
    pytest.param("drop", TimeoutError, id="silence"),
    pytest.param(("delay", 1.0), TimeoutError, id="stale reply"),
    pytest.param(("drip", 0.05), b"R", id="drip"),
    pytest.param(("split", 2, 0.1), b"R:", id="split"),
    pytest.param(("truncate", 3), b"R:a", id="truncation"),
    pytest.param("reset", b"R:abc", id="reset, then the retry"),
    pytest.param("close", b"", id="disconnect during the call"),
    pytest.param(("extra", FLOOD), b"R:abc", id="flood after the reply"),
]
# Without frames, the reply's receive may take unasked bytes that follow it at once.
PREFIX_ONLY = ("extra",)


@pytest.mark.parametrize("fault, result", TCP_TABLE)
def test_tcp_exchange(tcp, fault, result):
    master, peer = tcp
    peer.script(fault)
    t0 = time.monotonic()
    if isinstance(result, bytes):
        reply = master._tcpWriteRead(b"abc")
        assert reply.startswith(result) if fault and fault[0] in PREFIX_ONLY else reply == result
    else:
        with pytest.raises(result):
            master._tcpWriteRead(b"abc")
    assert time.monotonic() - t0 < TIMEOUT + MARGIN + (0.2 if fault == "reset" else 0)
    if fault and fault[0] == "drip":
        return  # the drip still runs: a stream without frames cannot tell its bytes apart
    if fault and fault[0] in ("delay", "split"):
        peer.wait(lambda: False, timeout=1.1 if fault[0] == "delay" else 0.2)  # the rest comes late
    # whatever came late or unasked is never the next request's reply; a closed connection
    # gives empty replies until the send finds the broken pipe and reconnects
    replies = [master._tcpWriteRead(b"q%d" % i) for i in range(4)]
    assert all(r in (b"", b"R:q%d" % i) for i, r in enumerate(replies)), replies
    assert replies[-1] == b"R:q3"
    if fault != "close":
        assert b"" not in replies


def test_tcp_oversized_reply_never_answers_later_requests(tcp):
    master, peer = tcp
    peer.handler = lambda req: FLOOD if req == b"big" else tcp_master_reply(req)
    assert master._tcpWriteRead(b"big") == FLOOD[:1024]
    assert [master._tcpWriteRead(b"q%d" % i) for i in range(5)] == [b"R:q%d" % i for i in range(5)]


# ---- HTTP master exchange ----

@pytest.fixture
def http(no_fd_left, api):
    drv = FakeHttpDriver({"interfaces": "127.0.0.1", "maxReplySize": 4096})
    with HttpPeer(HTTP_HOST, handler=lambda r: (200, '{"v": 1}' if r.path == "/r" else "x" * 5000)) as peer:
        drv.addConnected(peer.netloc)
        yield drv, peer
        drv._http.clear()
    drv.close()


STALE = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{"v": 2}'

HTTP_TABLE = [
    pytest.param(None, '{"v": 1}', id="ok"),
    # The requests after the silence must be answered on a fresh connection within TIMEOUT:
    # too short for a loaded machine, and a longer time-out would let a late reply on the
    # timed-out connection pass for theirs. Run alone.
    pytest.param(("delay", 2.0), urllib3.exceptions.ReadTimeoutError, id="silence", marks=pytest.mark.serial),
    pytest.param(("drip", 0.03), urllib3.exceptions.ReadTimeoutError, id="drip"),
    pytest.param("reset", urllib3.exceptions.ProtocolError, id="reset"),
    pytest.param(("split", 3, 0.1), '{"v": 1}', id="split"),
    pytest.param(("truncate", 3), urllib3.exceptions.ProtocolError, id="truncation"),
    pytest.param("corrupt", UnicodeDecodeError, id="corrupt byte"),
    pytest.param("close", urllib3.exceptions.ProtocolError, id="disconnect during the call"),
    pytest.param(("extra", STALE), '{"v": 1}', id="unasked reply after the reply"),
    pytest.param(("extra", STALE * 2000), '{"v": 1}', id="flood after the reply"),
]


@pytest.mark.parametrize("fault, result", HTTP_TABLE)
def test_http_exchange(http, fault, result):
    drv, peer = http
    peer.script(fault)
    t0 = time.monotonic()
    if isinstance(result, str):
        assert drv._sendRcv(peer.netloc, "/r", None, timeout=TIMEOUT) == result
    else:
        with pytest.raises(result):
            drv._sendRcv(peer.netloc, "/r", None, timeout=TIMEOUT)
    assert time.monotonic() - t0 < TIMEOUT + HTTP_MARGIN
    assert drv._hasConnErr.get(peer.netloc, False) is (result is urllib3.exceptions.ReadTimeoutError)
    for _ in range(2):  # the master's lock is free and nothing stale answers the next requests
        assert drv._sendRcv(peer.netloc, "/r", None, timeout=TIMEOUT) == '{"v": 1}'


def test_http_oversize_and_pool_retries_within_their_time(http, caplog):
    drv, peer = http
    with pytest.raises(Tarvosk.DriverException, match="larger than the limit of 4096 bytes"):
        drv._sendRcv(peer.netloc, "/big", None, timeout=TIMEOUT)
    drv._httpTimeout = TIMEOUT
    peer.script(*[("delay", 2.0)] * 4)  # silence on every attempt of the client's retries
    t0 = time.monotonic()
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        drv._sendRcv(peer.netloc, "/r", None)
    assert time.monotonic() - t0 < 4 * TIMEOUT + HTTP_MARGIN
    assert drv._sendRcv(peer.netloc, "/r", None) == '{"v": 1}'
    caplog.clear()  # the client's retry lines hold the timed-out connections
