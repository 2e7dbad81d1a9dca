"""The HTTP families keep one kept-alive connection per master however many masters they
serve: a poll of every master opens no new connection once each has one. A pool is closed
only when no request uses it: requests running while the ifm driver replaces its pool
manager (a new time-out) or while a discovery closes the pools of its probes end on the
pools they took, each sent once, and the pools they leave behind are closed as they end."""
import contextlib
import queue
import threading

import pytest
import urllib3

import kestrix.base._Corvane as C
from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, RawHttpPeer, reply
from support.scripted_master import wait_until

MASTERS = 14  # more than urllib3's default number of pools per manager


def rest():
    return C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})


def ifm():
    return C.IfmIpBaseDriver(None, {"timeout": 2})


def ifm_new_time_out():
    base = C.IfmIpBaseDriver(None, {})
    base.refreshOptions({"timeout": 3})  # a new pool manager for the new time-out
    return base


@pytest.fixture
def masters(loopback_only):  # noqa: F811
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(RawHttpPeer("127.0.3.%d" % (10 + i), lambda request, index: OK))
               for i in range(MASTERS)]


@pytest.mark.parametrize("make", [rest, ifm, ifm_new_time_out])
def test_a_second_poll_of_many_masters_opens_no_connection(api, masters, make):
    base = make()
    try:
        for _ in range(2):
            for peer in masters:
                assert base.getHttp(peer.netloc + "/poll", None).data == b'{"v": 1}'
        assert [peer.connections for peer in masters] == [1] * MASTERS
        assert [len(peer.requests) for peer in masters] == [2] * MASTERS
    finally:
        base.close()


def test_a_new_time_out_closes_the_connections_of_the_old_pools(api, masters):
    base = ifm()
    try:
        for peer in masters:
            base.getHttp(peer.netloc + "/poll", None)
        old = base._http  # still held, as a request in flight or a traceback may hold it
        base.refreshOptions({"timeout": 3})
        assert base._http is not old and len(old.pools) == 0
        assert wait_until(lambda: [peer.open for peer in masters] == [0] * MASTERS)
        assert base.getHttp(masters[0].netloc + "/poll", None).data == b'{"v": 1}'
    finally:
        base.close()


@pytest.mark.parametrize("waiting", [1, 3])
def test_requests_in_flight_end_normally_when_the_time_out_changes(api, loopback_only, waiting):  # noqa: F811
    """One request waits for its reply, others for the only connection of the pool, while a
    new time-out replaces the pool manager: every one ends with its reply (none waits on a
    closed pool), and the old manager's connection is closed once the last of them ends."""
    release = threading.Event()

    def answer(request, index):
        release.wait(5)
        return OK

    results = []
    with RawHttpPeer("127.0.30.40", answer) as peer:
        base = C.IfmIpBaseDriver(None, {"maxConnections": 1})
        threads = [threading.Thread(target=lambda: results.append(base.getHttp(peer.netloc + "/poll", None).data),
                                    daemon=True) for _ in range(1 + waiting)]
        idle = None
        try:
            for t in threads:
                t.start()
            assert wait_until(lambda: len(peer.requests) == 1)
            (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
            idle = pool.pool
            # the others wait on the queue of the pool's connections (CPython's Condition)
            assert wait_until(lambda: len(idle.not_empty._waiters) == waiting)
            base.refreshOptions({"timeout": 3})
            release.set()
            for t in threads:
                t.join(5)
            assert results == [b'{"v": 1}'] * (1 + waiting)
            assert wait_until(lambda: peer.open == 0)
            assert peer.connections == 1  # the waiting requests took turns on the one connection
        finally:
            release.set()
            if idle is not None:  # a request left waiting on a closed pool is woken, so that its thread ends
                for _ in threads:
                    with contextlib.suppress(queue.Full):
                        idle.put_nowait(None)
            for t in threads:
                t.join(5)
            base.close()


@pytest.mark.parametrize("changes", [1, 2])
def test_a_request_taking_a_pool_as_the_time_out_changes_ends_on_it(api, masters, monkeypatch, changes):
    """The time-out changes each time the request takes a pool (urllib3 would refuse a pool
    closed under it): the request is sent once, on the pool it took, and that pool's
    connection is closed as the request ends."""
    base = ifm()
    first = base._http
    take = urllib3.PoolManager.connection_from_host
    made = []

    def change_meanwhile(manager, *args, **kwargs):
        pool = take(manager, *args, **kwargs)
        if len(made) < changes:
            base.refreshOptions({"timeout": 3 + len(made)})
            made.append(base._http)
        return pool

    monkeypatch.setattr(urllib3.PoolManager, "connection_from_host", change_meanwhile)
    try:
        assert base.getHttp(masters[0].netloc + "/poll", None).data == b'{"v": 1}'
        assert len(masters[0].requests) == 1 and base._http is not first
        assert wait_until(lambda: masters[0].open == 0)
    finally:
        base.close()


def redirecting(request, index):
    if request.startswith(b"POST /first "):
        return reply(307, b"", [("Location", "/second")])
    return OK


@pytest.mark.parametrize("warm", [False, True], ids=["new connection", "kept-alive connection"])
def test_a_redirected_post_goes_out_once_when_the_time_out_changes(api, loopback_only, warm):  # noqa: F811
    """The master redirects a POST; the time-out changes as the redirected request takes its
    pool: the master gets the first request once, then the second."""
    with RawHttpPeer("127.0.30.42", redirecting) as peer:
        base = ifm()
        old = base._http

        def change_meanwhile(*args, **kwargs):
            pool = type(old).connection_from_host(old, *args, **kwargs)
            if base._http is old and peer.requests and peer.requests[-1].startswith(b"POST /first "):
                base.refreshOptions({"timeout": 3})
            return pool

        old.connection_from_host = change_meanwhile
        try:
            if warm:
                base.getHttp(peer.netloc + "/warm", None)
            assert base.postHttp(peer.netloc + "/first", b"{}", None).data == b'{"v": 1}'
            paths = [request.split(b" ")[1] for request in peer.requests]
            assert paths == [b"/warm"] * warm + [b"/first", b"/second"]
            assert base._http is not old
        finally:
            base.close()


def test_a_discovery_leaves_the_pool_of_a_request_to_that_request(api, loopback_only, monkeypatch):  # noqa: F811
    """A request takes the pool of a host while a discovery runs, and the discovery ends
    (closing the pools it saw made for no master) before the request takes a connection:
    the request ends with its reply, and the host's connection is closed once it has."""
    probing, took = threading.Event(), threading.Event()

    def probe(address, stat=None, *args):  # the discovery's probe: no master
        probing.set()
        took.wait(5)
        return None

    with RawHttpPeer("127.0.20.41") as peer:
        base = C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})
        base.getMasterInfo = probe
        discovery = threading.Thread(target=base.discover, args=("127.0.20.42",))
        take = urllib3.PoolManager.connection_from_host

        def wait_for_the_discovery(manager, *args, **kwargs):
            pool = take(manager, *args, **kwargs)
            if not took.is_set():
                took.set()
                discovery.join(5)
            return pool

        monkeypatch.setattr(urllib3.PoolManager, "connection_from_host", wait_for_the_discovery)
        try:
            discovery.start()
            assert probing.wait(5)
            assert base.getHttp(peer.netloc + "/poll", None).data == b'{"v": 1}'
            assert not discovery.is_alive()
            assert wait_until(lambda: peer.open == 0) and len(base._http.pools.keys()) == 0
        finally:
            took.set()
            discovery.join(5)
            base.close()
