"""HTTP base driver against fake HTTP masters on loopback: the pool, GET/POST/DELETE with
and without time-outs, and the request exchange with one master (method, headers, reply
check, connection-error flags, log lines without secrets, the per-master lock)."""
import json
import time
import threading

import pytest
import urllib3

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as cb
from peers import HttpPeer, loopback_only  # noqa: F401  (fixture)
from support.transport import FakeHttpDriver

pytestmark = pytest.mark.usefixtures("loopback_only")
ReqMode = cb.HttpBaseDriver.ReqMode


@pytest.fixture
def drv(api):
    d = FakeHttpDriver({"interfaces": "127.0.0.1"})
    yield d
    d.close()


@pytest.fixture
def peer():
    def handler(req):
        return 200, json.dumps({"method": req.method, "path": req.path, "body": req.body.decode()})
    with HttpPeer("127.0.0.2", handler=handler) as p:
        yield p


def closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("call, method, body", [
    (lambda d, a: d.getHttp(a + "/x", {"H": "1"}), "GET", ""),
    (lambda d, a: d.postHttp(a + "/x", '{"a": 1}', {"H": "1"}), "POST", '{"a": 1}'),
    (lambda d, a: d.deleteHttp(a + "/x", None, {"H": "1"}, 2.0), "DELETE", ""),
])
def test_requests_reach_the_master(drv, peer, call, method, body):
    res = call(drv, peer.netloc)
    assert res.status == 200
    assert json.loads(res.data) == {"method": method, "path": "/x", "body": body}
    assert peer.requests[-1].headers["H"] == "1"


def test_request_operations_survive_a_family_operation_named_reqHttp(api, peer):
    class Family(FakeHttpDriver):
        @staticmethod
        def _reqHttp(gom, data=b"", write=True):
            return b"object request"
    d = Family()
    try:
        assert d.getHttp(peer.netloc + "/x", None).status == 200
        assert json.loads(d._sendRcv(peer.netloc, "/x", '{"v": 1}'))["method"] == "POST"
    finally:
        d.close()


def test_transport_errors_are_told_apart(drv):
    addr = "127.0.0.1:%d/x" % closed_port()
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        drv.getHttp(addr, None)
    with pytest.raises(urllib3.exceptions.ConnectTimeoutError):
        drv.getHttp(addr, None, 2.0)
    with HttpPeer("127.0.0.3") as slow:
        slow.script(("delay", 2.0))
        with pytest.raises(urllib3.exceptions.ReadTimeoutError):
            drv.getHttp(slow.netloc + "/x", None, 0.3)


def test_redirect_with_own_timeout_is_returned(drv):
    with HttpPeer("127.0.0.3", handler=lambda r: (301, "", {"Location": "/elsewhere"})) as p:
        assert drv.getHttp(p.netloc + "/x", None, 2.0).status == 301


def test_pool_is_made_once_and_closed(drv, api):
    pool = drv._http
    drv.initHttp(10)
    assert drv._http is pool
    # the driver's pool kind is its own: other pool managers of the process keep urllib3's
    assert urllib3.PoolManager().pool_classes_by_scheme["http"] is urllib3.HTTPConnectionPool
    assert pool.pool_classes_by_scheme["http"] is not urllib3.HTTPConnectionPool
    registry = cb.IoddBaseDriver.commonDrivers
    fresh = FakeHttpDriver()
    fresh._http = None
    fresh._active = True
    registry.addBaseDriver(fresh)
    fresh.close()  # no pool: only the base driver's close
    assert not registry.checkBaseDriverActive(FakeHttpDriver) and not fresh.isValid()


def test_connected_list(drv):
    drv.addConnected("127.0.0.2")
    with pytest.raises(Tarvosk.DriverException, match="^Internal error. Please contact support$"):
        drv.addConnected("127.0.0.2")
    assert drv.isConnected("127.0.0.2") and drv._connected == ["127.0.0.2"]
    drv.removeConnected("127.0.0.2")
    with pytest.raises(Tarvosk.DriverException, match="^Internal error. Please contact support$"):
        drv.removeConnected("127.0.0.2")


# ---- the exchange ----

@pytest.mark.parametrize("status, body, result", [
    (200, "[1, 2]", "[1, 2]"),
    (204, "", ""),
    (404, '{"code":404,"message":"unknown"}', '{"code":404,"message":"unknown"}'),
    (500, "Internal Server Error", "500"),
    (400, "{}", "400"),
    (400, '{"code" : 3}', "400"),
])
def test_reply_check(drv, status, body, result):
    with HttpPeer("127.0.0.3", handler=lambda r: (status, body)) as p:
        if result.isdigit():
            with pytest.raises(Tarvosk.DriverException) as exc:
                drv._sendRcv(p.netloc, "/r", None)
            assert str(exc.value) == "Failed to read request for %s: %s" % (p.netloc, result)
        else:
            assert drv._sendRcv(p.netloc, "/r", None) == result


@pytest.mark.parametrize("data, req, method, body", [
    (None, None, "GET", ""),
    ("", ReqMode.REQ_POST, "POST", ""),
    ('{"a": 1}', ReqMode.REQ_DELETE, "POST", '{"a": 1}'),
    (None, ReqMode.REQ_DELETE, "DELETE", ""),
    (None, ReqMode.REQ_GET, "GET", ""),
])
def test_method_choice_and_authorization(drv, peer, data, req, method, body):
    reply = drv._sendRcv(peer.netloc, "/p", data, None, "Basic abc", req=req)
    assert json.loads(reply) == {"method": method, "path": "/p", "body": body}
    headers = peer.requests[-1].headers
    assert headers["Content-Type"] == "application/json"
    assert headers.get("Authorization") == (None if method == "GET" else "Basic abc")


def test_connection_errors_are_flagged_once_for_connected_masters(drv, api, capsys):
    with HttpPeer("127.0.0.3", handler=lambda r: (200, "{}")) as p:
        for connected in (True, False):
            if connected:
                drv.addConnected(p.netloc)
            p.script(("delay", 1.0), ("delay", 1.0))
            for _ in range(2):
                with pytest.raises(urllib3.exceptions.ReadTimeoutError):
                    drv._sendRcv(p.netloc, "/r", None, timeout=0.2)
            assert drv._hasConnErr.get(p.netloc, False) is connected
            assert drv._sendRcv(p.netloc, "/r", None) == "{}"
            assert drv._hasConnErr[p.netloc] is False
            out = capsys.readouterr().out
            expected = 1 if connected else 0
            assert out.count("FakeHttp %s: connection error" % p.netloc) == expected
            assert out.count("FakeHttp %s: connection back again" % p.netloc) == expected
            if connected:
                drv.removeConnected(p.netloc)


def test_first_exchange_makes_the_master_lock_and_stamps_the_time(drv, peer):
    assert peer.netloc not in drv._masterThreadLocks
    drv._sendRcv(peer.netloc, "/r", None)
    lock = drv._masterThreadLocks[peer.netloc]
    drv._sendRcv(peer.netloc, "/r", None)
    assert drv._masterThreadLocks[peer.netloc] is lock
    assert drv._lastEventCheckTime[peer.netloc] > 0


def test_exchange_runs_while_the_family_lock_is_held(drv, peer):
    """A scan holds _threadLock while probes ask masters: the exchange must not need it."""
    done = []
    with drv._threadLock:
        t = threading.Thread(target=lambda: done.append(drv._sendRcv(peer.netloc, "/r", None)))
        t.start()
        t.join(5)
    assert done


def test_exchanges_with_one_master_are_serialised_others_run_alongside(drv):
    state = {"now": 0, "max": 0}
    lock = threading.Lock()
    barrier = threading.Barrier(2, timeout=5)

    def handler(req):
        with lock:
            state["now"] += 1
            state["max"] = max(state["max"], state["now"])
        if req.path == "/meet":
            barrier.wait()
        threading.Event().wait(0.1)
        with lock:
            state["now"] -= 1
        return 200, "{}"

    with HttpPeer("127.0.0.3", handler=handler) as a, HttpPeer("127.0.0.4", handler=handler) as b:
        def run(addr, path):
            return threading.Thread(target=drv._sendRcv, args=(addr, path, None))
        same = [run(a.netloc, "/r") for _ in range(3)]
        for t in same:
            t.start()
        for t in same:
            t.join(5)
        assert state["max"] == 1
        other = [run(a.netloc, "/meet"), run(b.netloc, "/meet")]
        for t in other:
            t.start()
        for t in other:
            t.join(5)
        assert state["max"] == 2 and not barrier.broken


def test_logged_traffic_hides_secrets(drv, api, capsys):
    reply = '{"JSESSIONID":"S3SS10N","user":"admin"}'
    with HttpPeer("127.0.0.3", handler=lambda r: (200, reply)) as p:
        body = '{"user":"admin","password":"hunter2"}'
        assert drv._sendRcv(p.netloc, "/login", body, auth="Basic dXNlcjpwdw==") == reply
        assert p.requests[-1].body.decode() == body
    out = capsys.readouterr().out
    assert 'FakeHttp %s: send {"user":"admin","password":"***"}' % p.netloc in out
    assert 'FakeHttp %s: recv {"JSESSIONID":"***","user":"admin"}' % p.netloc in out
    for secret in ("hunter2", "S3SS10N", "dXNlcjpwdw=="):
        assert secret not in out


def test_transport_failures_other_than_timeouts_pass_unflagged(drv):
    with HttpPeer("127.0.0.3") as p:
        drv.addConnected(p.netloc)
        p.script("reset")
        with pytest.raises(urllib3.exceptions.ProtocolError):
            drv._sendRcv(p.netloc, "/r", None, timeout=2.0)
        assert not drv._hasConnErr.get(p.netloc)


# ---- limits: overall time-out, reply size, secrets in the log ----

def test_a_dripping_reply_ends_by_the_overall_timeout(drv, api):
    with HttpPeer("127.0.0.3", handler=lambda r: (200, '{"v": 1}')) as p:
        drv.addConnected(p.netloc)
        p.script(("drip", 0.03))  # about 100 bytes: 3 s, each byte well within the time-out
        t0 = time.monotonic()
        with pytest.raises(urllib3.exceptions.ReadTimeoutError):
            drv._sendRcv(p.netloc, "/r", None, timeout=0.5)
        assert time.monotonic() - t0 < 0.5 + 1.5  # a busy machine's delay, well before the drip's end
        assert drv._hasConnErr[p.netloc] is True
        assert drv._sendRcv(p.netloc, "/r", None, timeout=0.5) == '{"v": 1}'  # the lock is free again


def test_the_pool_timeout_is_overall_as_well(api):
    d = FakeHttpDriver(timeout=0.5)
    try:
        with HttpPeer("127.0.0.3", handler=lambda r: (200, "{}")) as p:
            p.script(*[("drip", 0.03)] * 4)  # the client's retries meet the same peer
            t0 = time.monotonic()
            with pytest.raises(urllib3.exceptions.MaxRetryError):
                d.getHttp(p.netloc + "/r", None)
            assert time.monotonic() - t0 < 4 * 0.5 + 1.5  # each attempt's drip would take 3 s
    finally:
        d.close()


@pytest.mark.parametrize("announced", [True, False])
def test_a_reply_over_the_size_limit_is_refused(api, announced):
    d = FakeHttpDriver({"interfaces": "127.0.0.1", "maxReplySize": 1000})
    size = {"/big": 1001, "/fits": 1000}
    headers = {} if announced else {"Content-Length": None}
    try:
        with HttpPeer("127.0.0.3", handler=lambda r: (200, "x" * size[r.path], headers)) as p:
            with pytest.raises(Tarvosk.DriverException,
                               match="^Reply from %s larger than the limit of 1000 bytes$" % p.netloc):
                d._sendRcv(p.netloc, "/big", None, timeout=2.0)
            assert d._sendRcv(p.netloc, "/fits", None, timeout=2.0) == "x" * 1000
            assert d.getHttp(p.netloc + "/fits", None).data == b"x" * 1000
    finally:
        d.close()


def test_the_default_size_limit_refuses_a_huge_reply_unread(drv):
    with HttpPeer("127.0.0.3", handler=lambda r: (200, b"", {"Content-Length": str(64 << 20)})) as p:
        p.script(("truncate", 0))
        with pytest.raises(Tarvosk.DriverException, match="larger than the limit of 16777216 bytes$"):
            drv.getHttp(p.netloc + "/r", None, 2.0)


CANARY = "Canary7x"
SECRET_FORMS = [
    '{"user":"admin","password":"%s"}', "password:%s", "password = %s", "pass=%s&x=1", '{"pw":"%s"}',
    '{"pin": "%s"}', '{"key":"%s"}', '{"private_key":"%s"}', '{"secret":"%s"}', '{"token":"%s"}',
    '{"apikey":"%s"}', '{"credentials":{"user":"u","word":"%s"}}', '{"\\u0070assword":"%s"}', "pass%%77ord=%s",
    "{'password': '%s'}", "<password>%s</password>", "Bearer %s", '{"auth":"Basic %s"}',
    '{"url":"http://admin:%s@127.0.0.9/"}', "Authorization:Basic %s", "token%%3D%s",
]


@pytest.mark.parametrize("level", range(0, 12))
def test_no_secret_reaches_the_log_at_any_level(api, capsys, level):
    api._logger.setLevel(level)
    d = FakeHttpDriver({"interfaces": "127.0.0.1"})
    try:
        with HttpPeer("127.0.0.3", handler=lambda r: (200, r.body or b"{}")) as p:
            address = "admin:%s@%s" % (CANARY, p.netloc)
            d.addConnected(address)
            for form in SECRET_FORMS:
                body = form % CANARY
                assert d._sendRcv(address, "/r", body, auth="Basic " + CANARY) == body
            assert d._sendRcv(address, "/r", None) == "{}"
    finally:
        d.close()
    out = capsys.readouterr()
    assert CANARY not in out.out + out.err
    if level >= 11:
        assert "FakeHttp ***@%s: send " % p.netloc in out.out


@pytest.mark.parametrize("fault, encoding", [
    (None, None),                  # announced and whole
    (("split", 3, 0.05), None),    # the body in two pieces
    (None, "gzip"),                # encoded: decoded to the end
    (None, "close-delimited"),     # no length: read until the peer closes
])
def test_a_whole_reply_is_read_to_its_end(drv, fault, encoding):
    import gzip
    body = b'{"value":"' + b"x" * 300 + b'"}'
    wire, extra = body, {}
    if encoding == "gzip":
        wire, extra = gzip.compress(body), {"Content-Encoding": "gzip"}
    elif encoding:
        extra = {"Content-Length": None}
    with HttpPeer("127.0.0.3", handler=lambda r: (200, wire, extra)) as p:
        for _ in range(4):
            p.script(fault)
            assert drv.getHttp(p.netloc + "/r", None, 2.0).data == body
        if not encoding or encoding == "gzip":
            assert len(p._server.open_conns) == 1  # each connection went back to the pool


def test_a_body_shorter_than_announced_fails_and_the_next_request_works(drv):
    with HttpPeer("127.0.0.3", handler=lambda r: (200, b'{"value":"' + b"x" * 300 + b'"}')) as p:
        p.script(("truncate", 20))
        with pytest.raises(urllib3.exceptions.ProtocolError, match="IncompleteRead"):
            drv.getHttp(p.netloc + "/r", None, 2.0)
        assert drv.getHttp(p.netloc + "/r", None, 2.0).data.endswith(b'x"}')
