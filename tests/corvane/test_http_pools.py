"""The HTTP families keep one kept-alive connection per master however many masters they
serve: a poll of every master opens no new connection once each has one. A pool is closed
only when no request uses it: requests running while the ifm driver replaces its pool
manager (a new time-out) or while a discovery closes the pools of its probes end on the
pools they took, each sent once, and the pools they leave behind are closed as they end."""
import contextlib
import queue
import signal
import threading
import time

import pytest
import urllib3
import urllib3.connectionpool

import kestrix.base.Tarvosk as Tarvosk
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


class HeldDiscovery:
    """A discovery by `base` of `address` that finds no master, held in its probe until a
    request takes the pool of `host` (of any host when None); that request then waits, with
    its pool taken, for the discovery to end (closing the pools it saw made for no master).
    As a context manager: the discovery is in its probe on entry, let go and joined on exit."""

    def __init__(self, base, address, monkeypatch, host=None):
        self.probing, self.took = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=base.discover, args=(address,))
        base.getMasterInfo = self.probe
        take = urllib3.PoolManager.connection_from_host

        def wait_for_the_discovery(manager, pool_host, *args, **kwargs):
            pool = take(manager, pool_host, *args, **kwargs)
            if host in (None, pool_host) and not self.took.is_set():
                self.took.set()
                self.thread.join(5)
            return pool

        monkeypatch.setattr(urllib3.PoolManager, "connection_from_host", wait_for_the_discovery)

    def probe(self, address, stat=None, *args):  # the discovery's probe: no master
        self.probing.set()
        self.took.wait(5)
        return None

    def ended_under_the_request(self):
        """Whether the request took its pool while the discovery ran, and the discovery has ended."""
        return self.took.is_set() and not self.thread.is_alive()

    def __enter__(self):
        self.thread.start()
        assert self.probing.wait(5)
        return self

    def __exit__(self, *exc):
        self.took.set()
        self.thread.join(5)


def test_a_discovery_leaves_the_pool_of_a_request_to_that_request(api, loopback_only, monkeypatch):  # noqa: F811
    """A request takes the pool of a host while a discovery runs, and the discovery ends
    (closing the pools it saw made for no master) before the request takes a connection:
    the request ends with its reply, and the host's connection is closed once it has."""
    with RawHttpPeer("127.0.20.41") as peer:
        base = C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})
        try:
            with HeldDiscovery(base, "127.0.20.42", monkeypatch) as discovery:
                assert base.getHttp(peer.netloc + "/poll", None).data == b'{"v": 1}'
                assert discovery.ended_under_the_request()
                assert wait_until(lambda: peer.open == 0) and len(base._http.pools.keys()) == 0
        finally:
            base.close()


def test_a_discovery_leaves_the_pool_of_a_redirected_request_to_that_request(api, loopback_only, monkeypatch):  # noqa: F811
    """A request reaches a second host through a redirect while a discovery runs, and the
    discovery ends (closing the pools it saw made for no master) before that leg takes a
    connection: the leg's host is counted like the first one, so the request ends with its
    reply, sent once to each host, and the second host's connection is closed once it has."""
    with RawHttpPeer("127.0.20.46") as target:
        def moved(request, index):
            if request.startswith(b"GET /first "):
                return reply(307, b"", [("Location", "http://%s/second" % target.netloc)])
            return OK

        with RawHttpPeer("127.0.20.45", moved) as first:
            base = C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})
            try:
                base.getHttp(first.netloc + "/warm", None)  # kept alive: the first leg may take the short way
                with HeldDiscovery(base, "127.0.20.47", monkeypatch, host=target.address[0]) as discovery:
                    assert base.getHttp(first.netloc + "/first", None).data == b'{"v": 1}'
                    assert discovery.ended_under_the_request()
                    assert [len(first.requests), len(target.requests)] == [2, 1]
                    assert wait_until(lambda: target.open == 0)
                    assert [key.key_host for key in base._http.pools.keys()] == [first.address[0]]
            finally:
                base.close()


@pytest.mark.parametrize("make", [rest, lambda: C.IfmIpBaseDriver(None, {})], ids=["rest", "ifm"])
def test_close_with_a_request_in_flight_closes_the_idle_connections_at_once(api, loopback_only, make):  # noqa: F811
    """Four masters have kept-alive connections, the first two of them; a request to the
    first waits for its reply while the driver is closed: every connection but the one of
    that request is closed at once, and that one as its request ends with its reply."""
    entered, release, pair = threading.Event(), threading.Event(), threading.Barrier(2)

    def answer(request, index):
        if request.startswith(b"GET /pair "):  # both requests at once: two connections
            pair.wait(5)
        elif request.startswith(b"GET /slow "):
            entered.set()
            release.wait(10)
        return OK

    results = []
    with contextlib.ExitStack() as stack:
        peers = [stack.enter_context(RawHttpPeer("127.0.3.%d" % (40 + i), answer)) for i in range(4)]
        base = make()
        slow = threading.Thread(target=lambda: results.append(base.getHttp(peers[0].netloc + "/slow", None).data))
        try:
            both = [threading.Thread(target=base.getHttp, args=(peers[0].netloc + "/pair", None)) for _ in range(2)]
            for t in both:
                t.start()
            for t in both:
                t.join(5)
            for peer in peers[1:]:
                base.getHttp(peer.netloc + "/poll", None)
            assert [peer.open for peer in peers] == [2, 1, 1, 1]
            slow.start()
            assert entered.wait(5)
            base.close()
            assert wait_until(lambda: [peer.open for peer in peers] == [1, 0, 0, 0])
            assert not release.is_set() and slow.is_alive()
            release.set()
            slow.join(5)
            assert results == [b'{"v": 1}']
            assert wait_until(lambda: peers[0].open == 0)
        finally:
            release.set()
            slow.join(5)
            base.close()


@pytest.mark.parametrize("make", [rest, ifm])
def test_a_request_on_an_emptied_pool_reaches_the_master(api, loopback_only, make):  # noqa: F811
    """Something emptied the queue of a pool's connections (as urllib3's own exit hook
    empties every pool's queue, before the atexit handlers registered earlier run): the
    next request makes a connection of its own and gets its reply, it does not wait for a
    free connection that never comes."""
    results = []
    with RawHttpPeer("127.0.3.50") as peer:
        base = make()
        request = threading.Thread(target=lambda: results.append(base.getHttp(peer.netloc + "/poll", None).data),
                                   daemon=True)
        idle = None
        try:
            base.getHttp(peer.netloc + "/warm", None)
            (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
            idle = pool.pool
            urllib3.connectionpool._close_pool_connections(idle)
            request.start()
            request.join(8)
            assert results == [b'{"v": 1}']
            assert len(peer.requests) == 2
        finally:
            if idle is not None and request.is_alive():  # a request left waiting is woken, so that its thread ends
                with contextlib.suppress(queue.Full):
                    idle.put_nowait(None)
            request.join(5)
            base.close()


# ---- the places of a pool: as many connections as the pool's size, taken in turn ----

def rest_of_one():
    return C.RestIpBaseDriver(options={"interfaces": "127.0.0.1", "maxConnections": 1})


def ifm_of_one():
    return C.IfmIpBaseDriver(None, {"maxConnections": 1})


OF_ONE = pytest.mark.parametrize("make", [rest_of_one, ifm_of_one], ids=["rest", "ifm"])


class InService:
    """Answers of fake masters that count the requests each master serves at once."""

    def __init__(self, delay):
        self.delay = delay
        self.lock = threading.Lock()
        self.now, self.most = {}, {}

    def answer(self, name):
        def answer(request, index):
            with self.lock:
                self.now[name] = self.now.get(name, 0) + 1
                self.most[name] = max(self.most.get(name, 0), self.now[name])
            time.sleep(self.delay)
            with self.lock:
                self.now[name] -= 1
            return OK
        return answer


@OF_ONE
def test_a_saturated_pool_serves_each_master_on_its_one_connection(api, loopback_only, monkeypatch, make):  # noqa: F811
    """Many threads poll a few masters through pools of one connection, each request
    waiting for that connection well over a second, and a request that has taken the
    connection is slow to look whether it is still alive (as on a busy machine): no master
    ever serves two requests at once, no new connection is opened, and every request gets
    its reply."""
    alive = urllib3.connectionpool.is_connection_dropped

    def slow_look(conn):
        time.sleep(0.02)
        return alive(conn)

    monkeypatch.setattr(urllib3.connectionpool, "is_connection_dropped", slow_look)
    service = InService(0.04)
    stop = threading.Event()
    errors, answered = [], []
    with contextlib.ExitStack() as stack:
        peers = [stack.enter_context(RawHttpPeer("127.0.3.%d" % (60 + i), service.answer(i))) for i in range(2)]
        base = make()

        def poll(peer):
            while not stop.is_set():
                try:
                    answered.append(base.getHttp(peer.netloc + "/poll", None).data)
                except Exception as e:  # noqa: BLE001  (every failure is a fault here)
                    errors.append(e)

        threads = [threading.Thread(target=poll, args=(peers[i % len(peers)],)) for i in range(48)]
        try:
            for t in threads:
                t.start()
            stop.wait(3.0)
        finally:
            stop.set()
            for t in threads:
                t.join(10)
            base.close()
        assert errors == []
        assert service.most == {0: 1, 1: 1}
        assert [peer.connections for peer in peers] == [1, 1]
        assert len(answered) == sum(len(peer.requests) for peer in peers)


@OF_ONE
def test_waiting_requests_take_the_connection_in_their_turn(api, loopback_only, make):  # noqa: F811
    """One request holds the only connection of a pool while others come one after the
    other, spread over a second, and wait for it: they get it in the order they came."""
    waiting = 8
    release = threading.Event()

    def answer(request, index):
        if index == 0:
            release.wait(5)
        else:
            time.sleep(0.15)
        return OK

    results = []
    with RawHttpPeer("127.0.3.70", answer) as peer:
        base = make()
        threads = [threading.Thread(target=lambda k=k: results.append(base.getHttp(peer.netloc + "/%d" % k, None).data))
                   for k in range(1 + waiting)]
        try:
            threads[0].start()
            assert wait_until(lambda: len(peer.requests) == 1)
            (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
            for k in range(1, 1 + waiting):
                threads[k].start()
                # it waits on the queue of the pool's connections (CPython's Condition)
                assert wait_until(lambda: len(pool.pool.not_empty._waiters) == k)
                time.sleep(1.0 / waiting)
            release.set()
            for t in threads:
                t.join(10)
            assert results == [b'{"v": 1}'] * (1 + waiting)
            assert [request.split(b" ")[1] for request in peer.requests] == [b"/%d" % k for k in range(1 + waiting)]
            assert peer.connections == 1
        finally:
            release.set()
            for t in threads:
                if t.ident is not None:
                    t.join(10)
            base.close()


@pytest.mark.parametrize("make", [rest, ifm])
@pytest.mark.parametrize("in_flight", [False, True], ids=["idle", "request in flight"])
def test_after_the_exit_hook_drained_a_pool_the_connection_given_back_is_taken_again(api, loopback_only, make,  # noqa: F811
                                                                                      in_flight):
    """urllib3's exit hook drains the queue of a pool of ten places while the pool is idle
    (its kept-alive connection is closed) or while a request waits for its reply: the
    requests that follow reach the master, each on the connection that the one before gave
    back, so only the first request after the drain (idle), or none (in flight), opens one."""
    entered, release = threading.Event(), threading.Event()

    def answer(request, index):
        if request.startswith(b"GET /slow "):
            entered.set()
            release.wait(5)
        return OK

    results = []
    with RawHttpPeer("127.0.3.71", answer) as peer:
        base = make()
        first = threading.Thread(target=lambda: results.append(
            base.getHttp(peer.netloc + ("/slow" if in_flight else "/warm"), None).data))
        try:
            first.start()
            if in_flight:
                assert entered.wait(5)
            else:
                first.join(5)
            (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
            urllib3.connectionpool._close_pool_connections(pool.pool)
            release.set()
            first.join(5)
            for _ in range(3):
                results.append(base.getHttp(peer.netloc + "/poll", None).data)
            assert results == [b'{"v": 1}'] * 4
            assert peer.connections == (1 if in_flight else 2)
        finally:
            release.set()
            if first.ident is not None:
                first.join(5)
            base.close()


# ---- a signal handler's request on a pool that its own thread waits for ----

def rest_of(size):
    return C.RestIpBaseDriver(options={"interfaces": "127.0.0.1", "maxConnections": size})


def ifm_of(size):
    return C.IfmIpBaseDriver(None, {"maxConnections": size})


OF_FAMILY = pytest.mark.parametrize("make, host", [(rest_of, "127.0.20.50"), (ifm_of, "127.0.30.50")],
                                    ids=["rest", "ifm"])


@contextlib.contextmanager
def sigusr1_handler(handler):
    """`handler` runs on SIGUSR1, which the main thread takes; gives the function that sends
    it to the main thread. The handler and the main thread's signal mask before are put back."""
    before = signal.signal(signal.SIGUSR1, handler)
    mask = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
    try:
        yield lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
    finally:
        signal.signal(signal.SIGUSR1, before)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def wake(places):
    """Every request waiting in the queue of a pool's places is woken, with a place more if
    the queue has room: requests that should have ended but wait still end."""
    with contextlib.suppress(queue.Full):
        places.put_nowait(None)
    with places.not_empty:
        places.not_empty.notify_all()


def wake_until(places, done):
    """wake(places) again and again until `done`."""
    while not done.wait(0.2):
        wake(places)


def end_threads(threads, places):
    """Joins the test's threads that were started (None: one that was not made); the
    requests of those that do not end in time are woken in the queue of a pool's places
    (None: the pool was not made)."""
    end = time.monotonic() + 10
    for t in threads:
        if t is None or t.ident is None:
            continue
        t.join(3)
        while t.is_alive() and time.monotonic() < end:
            if places is not None:
                wake(places)
            t.join(0.2)


@pytest.mark.timeout(40)
@pytest.mark.parametrize("size", [1, 2])
@OF_FAMILY
def test_a_signal_handlers_request_on_the_pool_its_thread_waits_for_is_answered(api, loopback_only, make, host,  # noqa: F811
                                                                                 size):
    """Slow requests hold every place of a pool and the main thread waits for one, when a
    signal handler on the main thread makes a request of the same pool: the handler's
    request is answered as soon as the first place comes free, and the main thread's right
    after the handler returns, both on the connection given back, while the other slow
    requests still hold theirs."""
    free = [threading.Event() for _ in range(size)]
    entered, done = threading.Event(), threading.Event()
    answered, freed = {}, []

    def answer(request, index):
        path = request.split(b" ")[1]
        if path.startswith(b"/slow"):
            free[int(path[5:])].wait(10)
        return OK

    with RawHttpPeer(host, answer) as peer:
        base = make(size)
        slow = [threading.Thread(target=lambda k=k: answered.__setitem__(
            "slow%d" % k, base.getHttp(peer.netloc + "/slow%d" % k, None).data)) for k in range(size)]

        def handler(signum, frame):
            entered.set()
            answered["handler"] = (base.getHttp(peer.netloc + "/handler", None).data, time.monotonic())

        def conduct(places, fire):
            # the main thread waits in the queue of the pool's places (CPython's Condition)
            if wait_until(lambda: len(places.not_empty._waiters) == 1, 5):
                fire()
                if entered.wait(5):
                    time.sleep(0.5)  # the handler's request waits for a place too
            freed.append(time.monotonic())
            free[0].set()
            if not done.wait(6):
                for event in free:
                    event.set()
                wake_until(places, done)

        conductor = places = None
        with sigusr1_handler(handler) as fire:
            try:
                for t in slow:
                    t.start()
                assert wait_until(lambda: len(peer.requests) == size)  # every place is held
                (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
                places = pool.pool
                conductor = threading.Thread(target=conduct, args=(places, fire))
                conductor.start()
                answered["main"] = (base.getHttp(peer.netloc + "/main", None).data, time.monotonic())
                done.set()
                assert entered.is_set() and freed
                assert answered["handler"][0] == answered["main"][0] == b'{"v": 1}'
                assert answered["handler"][1] - freed[0] < 3.0
                assert answered["main"][1] - freed[0] < 3.0
                paths = [request.split(b" ")[1] for request in peer.requests]
                assert paths[size:] == [b"/handler", b"/main"]
                assert peer.connections == size and peer.max_open == size
                assert all(not event.is_set() for event in free[1:])  # the other places are still held
            finally:
                for event in free:
                    event.set()
                end_threads(slow, places)
                done.set()
                end_threads([conductor], places)
                base.close()
        assert [answered.get("slow%d" % k) for k in range(size)] == [b'{"v": 1}'] * size


class HandlerFailure(Exception):
    """What a signal handler raises after its request."""


@pytest.mark.timeout(40)
@pytest.mark.parametrize("raises", [False, True], ids=["handler returns", "handler raises"])
@OF_FAMILY
def test_a_signal_handlers_request_leaves_the_other_threads_their_turn(api, loopback_only, make, host,  # noqa: F811
                                                                       raises):
    """The only connection of a pool is held, and a thread, then the main thread, then
    another thread wait for it, when a signal handler on the main thread makes a request of
    the same pool: the connection goes to the first thread, then in the main thread's turn
    to the handler's request, then to the main thread's own (unless the handler raises,
    which ends the main thread's request), then to the last thread, each right after the one
    before. The pool keeps its one place."""
    free, entered, done = threading.Event(), threading.Event(), threading.Event()
    answered, freed = {}, []
    served = ["/slow", "/first", "/handler"] + ["/main"] * (not raises) + ["/last"]

    def answer(request, index):
        if request.startswith(b"GET /slow "):
            free.wait(10)
        return OK

    with RawHttpPeer(host, answer) as peer:
        base = make(1)

        def request(path):
            answered[path] = (base.getHttp(peer.netloc + path, None).data, time.monotonic())

        slow, first, last = (threading.Thread(target=request, args=(path,)) for path in ("/slow", "/first", "/last"))

        def handler(signum, frame):
            entered.set()
            request("/handler")
            if raises:
                raise HandlerFailure()

        def conduct(places, fire):
            if wait_until(lambda: len(places.not_empty._waiters) == 2, 5):  # the first thread, then the main thread
                last.start()
                if wait_until(lambda: len(places.not_empty._waiters) == 3, 5):
                    fire()
                    if entered.wait(5):
                        time.sleep(0.5)  # the handler's request waits for the connection too
            freed.append(time.monotonic())
            free.set()
            if not done.wait(6):
                wake_until(places, done)

        conductor = places = None
        with sigusr1_handler(handler) as fire:
            try:
                slow.start()
                assert wait_until(lambda: len(peer.requests) == 1)
                (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
                places = pool.pool
                first.start()
                assert wait_until(lambda: len(places.not_empty._waiters) == 1)
                conductor = threading.Thread(target=conduct, args=(places, fire))
                conductor.start()
                try:
                    request("/main")
                except HandlerFailure:
                    pass
                if last.ident is not None:
                    last.join(10)
                done.set()
                assert entered.is_set()
                assert [sent.split(b" ")[1].decode() for sent in peer.requests] == served
                assert {path: data for path, (data, _) in answered.items()} == dict.fromkeys(served, b'{"v": 1}')
                assert max(at for _, at in answered.values()) - freed[0] < 3.0
                request("/again")
                assert peer.connections == 1 and len(places.queue) == 1
            finally:
                free.set()
                end_threads([slow, first, last], places)
                done.set()
                end_threads([conductor], places)
                base.close()


BESIDE_HELD = {  # the pool's size, whether another thread holds a place too, and what the handler's request meets
    "only place held": (1, False, "refused"),
    "a place free": (2, False, "served"),
    "the other place held by another thread": (2, True, "served when that place comes free"),
}


@pytest.mark.timeout(40)
@pytest.mark.parametrize("case", list(BESIDE_HELD))
@OF_FAMILY
def test_a_signal_handlers_request_beside_the_place_its_thread_holds(api, loopback_only, make, host,  # noqa: F811
                                                                     case):
    """The main thread's request holds a connection of a pool while its master answers late,
    when a signal handler on the main thread makes a request of the same pool. With that
    connection the pool's only place, nothing could give the handler's request a place
    before the handler returns: it fails at once with DriverException naming the host, and
    nothing of it reaches the master. With a place free, it is answered on a connection of
    its own; with the other place held by another thread's request, it waits for that place
    and is answered on it. Either way the main thread's request gets its reply once the
    handler has returned."""
    size, other, outcome = BESIDE_HELD[case]
    late, handled, freed = threading.Event(), threading.Event(), threading.Event()
    got = {}

    def answer(request, index):
        if request.startswith(b"GET /main "):
            late.wait(10)
        elif request.startswith(b"GET /other "):
            freed.wait(10)
        return OK

    def handler(signum, frame):
        start = time.monotonic()
        try:
            got["handler"] = base.getHttp(peer.netloc + "/handler", None).data
        except Exception as e:  # noqa: BLE001  (what the request meets is the outcome)
            got["handler"] = e
        got["took"] = time.monotonic() - start
        handled.set()

    def request_other():
        got["other"] = base.getHttp(peer.netloc + "/other", None).data

    other_thread = threading.Thread(target=request_other) if other else None

    def conduct(places, fire):
        # the main thread's request (and the other thread's) is sent and waits for its reply
        if wait_until(lambda: len(peer.requests) == 2, 5):
            if other_thread is not None:
                other_thread.start()
                wait_until(lambda: len(peer.requests) == 3, 5)
            fire()
            if other_thread is not None and not handled.wait(0.5):
                freed.set()  # the handler's request waits for the other thread's place
            if not handled.wait(4):
                wake_until(places, handled)  # a request waiting in vain gets a place
        late.set()

    with RawHttpPeer(host, answer) as peer:
        base = make(size)
        conductor = places = None
        with sigusr1_handler(handler) as fire:
            try:
                base.getHttp(peer.netloc + "/warm", None)  # kept alive: the short way takes it
                (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
                places = pool.pool
                conductor = threading.Thread(target=conduct, args=(places, fire))
                conductor.start()
                try:
                    main = base.getHttp(peer.netloc + "/main", None).data
                except Exception as e:  # noqa: BLE001  (checked after the handler's outcome)
                    main = e
                assert handled.is_set()
                paths = [request.split(b" ")[1] for request in peer.requests]
                if outcome == "refused":
                    error = got["handler"]
                    assert isinstance(error, Tarvosk.DriverException), (repr(error), got["took"])
                    assert str(error).startswith("%s %s: the driver is busy with a request on this thread that a "
                                                 "signal handler interrupted" % (base.driverName(), host)), str(error)
                    assert got["took"] < 2.5  # at once: a request waiting in vain gets its place after 4 s
                    assert paths == [b"/warm", b"/main"]
                else:
                    assert got["handler"] == b'{"v": 1}', (got["handler"], got["took"])
                    assert paths == [b"/warm", b"/main"] + [b"/other"] * other + [b"/handler"]
                    assert got["took"] < 3.0
                    if other:
                        assert got["took"] >= 0.4 and freed.is_set()
                assert peer.connections == size
                assert main == b'{"v": 1}'
                base.getHttp(peer.netloc + "/again", None)  # the pool keeps its places
                assert len(places.queue) == size
            finally:
                freed.set()
                late.set()
                handled.set()
                end_threads([other_thread, conductor], places)
                base.close()
        assert got.get("other") == (b'{"v": 1}' if other else None)
