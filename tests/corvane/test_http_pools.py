"""The HTTP families keep one kept-alive connection per master however many masters they
serve: a poll of every master opens no new connection once each has one."""
import contextlib
import threading

import pytest

import kestrix.base._Corvane as C
from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, RawHttpPeer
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


def test_requests_in_flight_end_normally_when_the_time_out_changes(api, loopback_only):  # noqa: F811
    """One request waits for its reply, a second for the only connection of the pool, while a
    new time-out replaces the pool manager: both end with their reply, and every connection
    left open belongs to the new manager."""
    release = threading.Event()

    def answer(request, index):
        release.wait(5)
        return OK

    results = []
    with RawHttpPeer("127.0.3.40", answer) as peer:
        base = C.IfmIpBaseDriver(None, {"maxConnections": 1})
        threads = [threading.Thread(target=lambda: results.append(base.getHttp(peer.netloc + "/poll", None).data))
                   for _ in range(2)]
        try:
            for t in threads:
                t.start()
            assert wait_until(lambda: len(peer.requests) == 1)
            (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
            # the second request waits on the queue of the pool's connections (CPython's Condition)
            assert wait_until(lambda: len(pool.pool.not_empty._waiters) == 1)
            base.refreshOptions({"timeout": 3})
            release.set()
            for t in threads:
                t.join(5)
            assert results == [b'{"v": 1}'] * 2
            assert wait_until(lambda: peer.open == len(base._http.pools.keys()))
        finally:
            release.set()
            for t in threads:
                t.join(5)
            base.close()


def test_a_request_taking_a_pool_of_the_old_manager_runs_on_the_new_one(api, masters):
    base = ifm()
    old = base._http

    def swap_meanwhile(*args, **kwargs):  # the time-out changes as the request finds its pool
        pool = type(old).connection_from_host(old, *args, **kwargs)
        if base._http is old:
            base.refreshOptions({"timeout": 3})
        return pool

    old.connection_from_host = swap_meanwhile
    try:
        assert base.getHttp(masters[0].netloc + "/poll", None).data == b'{"v": 1}'
        assert base._http is not old and masters[0].open == 1
    finally:
        base.close()
