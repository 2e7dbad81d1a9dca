"""The places of a master's HTTP pool (REST, ifm-IP): a place is in the pool's queue or held
by exactly one request in progress. Whatever ends a request (Ctrl-C, a SIGTERM handler's
sys.exit, a script's own SIGALRM time limit), at whatever step of urllib3's or the short
way's code, gives its place back once: the reads that follow, from any thread, get their
own replies at once, the pool keeps all its places, a close returns at once (a request
that waits for a place then fails with DriverException), and the script's own TimeoutError
reaches it as itself, never as urllib3's time-out or a connection failure sent again."""
import contextlib
import gc
import http.client
import importlib
import io
import os
import queue
import re
import socket
import sys
import threading
import time
import traceback
import weakref

import pytest
import urllib3.connection
import urllib3.util.connection
import urllib3.util.retry
import urllib3.util.wait
from urllib3._collections import HTTPHeaderDict

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as C
from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import SHORT_WAY, RawHttpPeer, reply
from support.child import command, environment, run_to_end
from support.scripted_master import wait_until

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rest(size):
    return C.RestIpBaseDriver(options={"interfaces": "127.0.0.1", "maxConnections": size})


def ifm(size):
    return C.IfmIpBaseDriver(None, {"maxConnections": size})


FAMILIES = {"rest": (rest, "127.0.20.60"), "ifm": (ifm, "127.0.30.60")}


def echo(request, index):
    """Each read of /v/<token> is answered with its token; /slow after a pause; /drop not at all.
    The peers take each request once (once=True): one sent again is answered with no token."""
    path = request.split(b" ")[1]
    if path == b"/drop":
        return "close"
    if path == b"/slow":
        return [("sleep", 1.5), reply(200, b'{"v": "slow"}')]
    return reply(200, b'{"v": "%s"}' % path.rsplit(b"/", 1)[-1])


def read(base, peer, token):
    return base.getHttp("%s/v/%s" % (peer.netloc, token), None).data


def places_of(base):
    """The queue of the one pool of `base`."""
    (pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
    return pool.pool


def places_all_there(places):
    """Nothing held (no request in progress): the queue and its lost places make its size."""
    return (len(places.queue) + getattr(places, "_kxLost", 0), getattr(places, "_kxHeld", 0)) == (places.maxsize, 0)


def wake(places):
    """A request left waiting for a place is woken with one (so that its thread ends)."""
    with contextlib.suppress(queue.Full):
        places.put_nowait(None)


# The slowest read of two threads that read a prompt master at once: well above what a loaded
# machine takes (2 cores and a build beside it: just over 1 s), well below a read that waits
# for a place for ever (woken after 5 s by reads_from_two_threads, or never ending).
PROMPT = 3.0


def reads_from_two_threads(base, peer, places, rounds=5):
    """Two threads read their own tokens `rounds` times each: what each got, and the slowest read."""
    got, slowest = {}, [0.0]

    def reader(name):
        for k in range(rounds):
            start = time.monotonic()
            got.setdefault(name, []).append(read(base, peer, "%s%d" % (name, k)))
            slowest[0] = max(slowest[0], time.monotonic() - start)

    threads = [threading.Thread(target=reader, args=(name,), daemon=True) for name in ("a", "b")]
    for t in threads:
        t.start()
    end = time.monotonic() + 5
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    while any(t.is_alive() for t in threads) and time.monotonic() < end + 5:  # a read that waits in vain
        wake(places)
        for t in threads:
            t.join(0.2)
    return got, slowest[0]


# ---- a stand-in for a signal handler's exception at each step named ----

class StandIn:
    """Raises `exc` once, at the step `window` names, when armed."""

    def __init__(self, window, exc, monkeypatch):
        self.window, self.exc, self.armed, self.fired = window, exc, False, False
        self.monkeypatch = monkeypatch

    def fire(self):
        self.armed, self.fired = False, True
        raise self.exc

    def arm(self, base):
        """Arms it; on steps of a pool's queue, on the pool's queue (made by the warm read)."""
        self.armed = True
        if self.window == "put":  # in urllib3's _put_conn, before its put
            places = places_of(base)

            def put(*args, **kwargs):
                del places.put
                self.fire()

            places.put = put
        elif self.window == "get":  # in urllib3's _get_conn, after the queue gave a place
            places = places_of(base)

            def get(*args, **kwargs):
                del places.get
                places.get(*args, **kwargs)
                self.fire()

            places.get = get

    def install(self):
        """The stand-ins on classes (for the first read, which makes its connection)."""
        if self.window == "urlopen":  # in urlopen, between the response and its return
            is_retry = urllib3.util.retry.Retry.is_retry

            def looked_at(retry, *args, **kwargs):
                if self.armed:
                    self.fire()
                return is_retry(retry, *args, **kwargs)

            self.monkeypatch.setattr(urllib3.util.retry.Retry, "is_retry", looked_at)
        elif self.window == "body read":  # the first step of the body's read
            get = HTTPHeaderDict.get

            def header(headers, key, *args):
                if self.armed and key == "Content-Length":
                    self.fire()
                return get(headers, key, *args)

            self.monkeypatch.setattr(HTTPHeaderDict, "get", header)
        elif self.window == "close":  # a connection's close in urlopen's clean-up, before it returns
            close = urllib3.connection.HTTPConnection.close

            def closed(conn):
                close(conn)
                if self.armed and sys._getframe(1).f_code.co_name == "urlopen":
                    self.fire()

            self.monkeypatch.setattr(urllib3.connection.HTTPConnection, "close", closed)


# the windows of urllib3's pool and of the short way: whether the read that meets it runs on a
# kept-alive connection (else it makes its connection on urllib3's path), and its path
WINDOWS = {"put": (True, "/v/x"), "get": (True, "/v/x"), "urlopen": (False, "/v/x"),
           "body read": (False, "/v/x"), "close": (False, "/drop")}

KINDS = {
    "Ctrl-C": KeyboardInterrupt,
    "SIGALRM handler's TimeoutError": lambda: TimeoutError("the script's own time limit"),
    "SIGTERM handler's sys.exit": lambda: SystemExit(0),
}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("window", list(WINDOWS))
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_an_exception_at_each_step_of_a_request_leaves_the_pool_its_place(api, loopback_only, monkeypatch,  # noqa: F811
                                                                            family, window, kind):
    """A pool of one place; an exception ends a read at the step named: it reaches the caller
    as itself, and the place comes back: two threads then read their own values at once,
    the queue holds its one place, and the master was asked once per read."""
    make, host = FAMILIES[family]
    warm, path = WINDOWS[window]
    exc = KINDS[kind]()
    stand_in = StandIn(window, exc, monkeypatch)
    with RawHttpPeer(host, echo, once=True) as peer:
        base = make(1)
        places = None
        try:
            if warm:
                assert read(base, peer, "warm") == b'{"v": "warm"}'
            stand_in.install()
            if warm:
                places = places_of(base)
            stand_in.arm(base)
            with pytest.raises(BaseException) as raised:
                base.getHttp(peer.netloc + path, None)
            assert raised.value is exc and stand_in.fired, repr(raised.value)
            places = places_of(base)
            monkeypatch.undo()
            got, slowest = reads_from_two_threads(base, peer, places)
            assert got == {name: [b'{"v": "%s%d"}' % (name.encode(), k) for k in range(5)] for name in "ab"}
            assert slowest < PROMPT
            assert places_all_there(places)
            sent = [request.split(b" ")[1] for request in peer.requests]
            assert len(sent) == warm + (window != "get") + 10, sent  # nothing was sent again
        finally:
            monkeypatch.undo()
            if places is not None:
                wake(places)
            base.close()


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_a_give_back_cut_short_after_its_put_gives_the_place_once(api, loopback_only, family, kind):  # noqa: F811
    """A pool of two places, one held by another thread's slow read; an exception ends a read
    on a new connection right after urllib3's body read put that connection back (before
    urllib3 forgets it, so the read's clean-up gives it back again): the connection is in the
    queue once, not handed to two requests, and two threads then read their own values."""
    make, host = FAMILIES[family]
    exc = KINDS[kind]()
    with RawHttpPeer(host, echo, once=True) as peer:
        base = make(2)
        slow = threading.Thread(target=lambda: base.getHttp(peer.netloc + "/slow", None), daemon=True)
        places = None
        try:
            read(base, peer, "warm")
            places = places_of(base)

            def put(conn, *args, **kwargs):
                if conn is None or conn.sock is None:  # not the give-back after a reply (the short way's new connection)
                    return type(places).put(places, conn, *args, **kwargs)
                del places.put
                places.put(conn, *args, **kwargs)
                raise exc

            slow.start()
            assert wait_until(lambda: len(peer.requests) == 2)  # the slow read holds the kept-alive connection
            places.put = put
            with pytest.raises(BaseException) as raised:
                read(base, peer, "cut")
            assert raised.value is exc, repr(raised.value)
            conns = [conn for conn in places.queue if conn is not None]
            assert len({id(conn) for conn in conns}) == len(conns)
            slow.join(5)
            got, slowest = reads_from_two_threads(base, peer, places)
            assert got == {name: [b'{"v": "%s%d"}' % (name.encode(), k) for k in range(5)] for name in "ab"}
            assert slowest < PROMPT
            assert places_all_there(places)
        finally:
            if places is not None:
                with contextlib.suppress(AttributeError):
                    del places.put
                while slow.is_alive():
                    wake(places)
                    slow.join(0.2)
            base.close()


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_a_close_ends_a_wait_for_a_place(api, loopback_only, family):  # noqa: F811
    """A slow read holds the one place of a pool and another thread's read waits for it: a
    close returns at once, the waiting read fails at once with DriverException (nothing of
    it reaches the master), and the slow read ends with its reply."""
    make, host = FAMILIES[family]
    results = {}

    def request(name, path):
        try:
            results[name] = (base.getHttp(peer.netloc + path, None).data, time.monotonic())
        except Exception as e:  # noqa: BLE001  (what it meets is the outcome)
            results[name] = (e, time.monotonic())

    with RawHttpPeer(host, echo, once=True) as peer:
        base = make(1)
        slow = threading.Thread(target=request, args=("slow", "/slow"), daemon=True)
        waiting = threading.Thread(target=request, args=("waiting", "/v/late"), daemon=True)
        places = None
        try:
            read(base, peer, "warm")
            places = places_of(base)
            slow.start()
            assert wait_until(lambda: len(peer.requests) == 2)
            waiting.start()
            assert wait_until(lambda: len(places.not_empty._waiters) == 1)
            start = time.monotonic()
            base.close()
            closed = time.monotonic()
            assert closed - start < 0.5
            waiting.join(2)
            assert not waiting.is_alive()
            error, at = results["waiting"]
            assert isinstance(error, Tarvosk.DriverException), repr(error)
            assert "closed while this request waited for a connection" in str(error)
            assert at - start < 0.5
            slow.join(5)
            assert results["slow"][0] == b'{"v": "slow"}'
            assert [request.split(b" ")[1] for request in peer.requests] == [b"/v/warm", b"/slow"]
        finally:
            if places is not None:
                for t in (slow, waiting):
                    while t.is_alive():
                        wake(places)
                        t.join(0.2)
            base.close()


# ---- a handler's TimeoutError that urllib3 caught as a failure of the connection ----

class Limit(TimeoutError):
    """A script's own time limit."""


# steps inside urllib3's urlopen whose `except` takes a TimeoutError for a broken connection
CAUGHT = {"connect": (urllib3.util.connection, "create_connection"),
          "send": (urllib3.connection.HTTPConnection, "request"),
          "reply head": (http.client.HTTPResponse, "begin")}


@pytest.mark.parametrize("step", list(CAUGHT))
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_a_handlers_timeout_error_caught_by_urllib3_is_freed_with_its_last_reference(api, loopback_only,  # noqa: F811
                                                                                      monkeypatch, family, step):
    """A read on a new connection (urllib3's path on both ways) ends with a handler's
    TimeoutError at the step named: it reaches the caller as itself, its traceback keeps its
    lines, and it is freed when the caller drops it, with the collector off: no reference
    cycle keeps it (with the connection, its socket and urllib3's frames) for the collector
    to finalise in the middle of a later read, where a signal's exception would be lost."""
    make, host = FAMILIES[family]
    made = []

    def noted(exc):
        made.append(weakref.ref(exc))
        return exc

    def time_limit(*args, **kwargs):
        raise noted(Limit("the script's own time limit"))

    with RawHttpPeer(host, echo, once=True) as peer:
        base = make(1)
        collecting = gc.isenabled()
        gc.disable()  # a collection would free a cycle too
        try:
            monkeypatch.setattr(*CAUGHT[step], time_limit)
            ended = lines = None
            try:
                base.getHttp(peer.netloc + "/v/x", None)
            except Limit as e:
                ended = e is made[0]()
                lines = traceback.format_tb(e.__traceback__)
            monkeypatch.undo()
            assert ended, made
            assert "urlopen" in "".join(lines) and "time_limit" in lines[-1], lines
            assert made[0]() is None, [type(r).__name__ for r in gc.get_referrers(made[0]())]
            assert read(base, peer, "y") == b'{"v": "y"}'
            assert peer.again == []
        finally:
            monkeypatch.undo()
            if collecting:
                gc.enable()
            base.close()


# ---- a handler's exception at every step where Python runs it, on a kept connection ----

def held_only_by_cycles():
    """The objects with a finalizer of their own (responses, socket files, sockets) among what
    became garbage since the last collection that only reference cycles kept: collected now."""
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        gc.collect(0)
        return sorted({type(o).__name__ for o in gc.garbage
                       if isinstance(o, (io.IOBase, socket.socket)) and not isinstance(o, (io.StringIO, io.BytesIO))})
    finally:
        gc.set_debug(0)
        gc.garbage.clear()


# An exception in the middle of http.client's response or socket file being made leaves an
# object whose finalizer fails on the missing attribute ("Exception ignored"): io's own doing.
@pytest.mark.filterwarnings("ignore:Exception ignored in. <(http.client.HTTPResponse|socket.SocketIO) object")
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_a_handlers_exception_at_any_step_of_a_read_on_a_kept_connection_reaches_the_caller(  # noqa: F811
        api, loopback_only, family):
    """Python runs a signal handler where a Python function starts and where a C function has
    returned: a read on a kept-alive connection is cut at each such step in turn by a
    TimeoutError of the script's own, as if its handler raised there. Each reaches the caller
    as itself; none is lost in a step's `except` (urllib3 picks its way of waiting at its first
    check of a kept connection, and took any OSError there for a missing poll()), and no
    request is sent again. Once the caller has dropped it, no reference cycle keeps the
    response, its socket file or socket, whose finalizers the collector would run in the middle
    of a later read (urllib3's error catcher in the body read made one), where a signal's
    exception is lost. urllib3's wait module is loaded again first: as in a new process, its
    way of waiting is not picked yet."""
    make, host = FAMILIES[family]

    class CutAt:
        def __init__(self, at):
            self.at, self.steps, self.last = at, 0, None

        def __call__(self, frame, event, arg):
            if event in ("call", "c_return"):
                self.steps += 1
                self.last = "%s %s:%d" % (event, frame.f_code.co_filename, frame.f_lineno)
                if self.steps == self.at:
                    sys.setprofile(None)
                    raise Limit("the script's own time limit")

    def read_cut(token, cut):
        importlib.reload(urllib3.util.wait)
        sys.setprofile(cut)
        try:
            return base.getHttp("%s/v/%s" % (peer.netloc, token), None).data
        finally:
            sys.setprofile(None)

    with RawHttpPeer(host, echo, once=True) as peer:
        base = make(1)
        collecting = gc.isenabled()
        gc.disable()  # a collection would free a cycle too
        try:
            assert read(base, peer, "warm") == b'{"v": "warm"}'
            counted = CutAt(0)
            assert read_cut("count", counted) == b'{"v": "count"}' and counted.steps > 0, counted.steps
            lost, cycles = [], []
            for at in range(1, counted.steps + 1):
                assert read(base, peer, "kept%d" % at) == b'{"v": "kept%d"}' % at  # the kept connection
                held_only_by_cycles()
                cut = CutAt(at)
                try:
                    read_cut("cut%d" % at, cut)
                    if cut.steps >= at:  # the read passed the step, and its exception was lost
                        lost.append((at, cut.last))
                except Limit:
                    pass
                if held := held_only_by_cycles():
                    cycles.append((at, cut.last, held))
            assert lost == [], lost
            assert cycles == [], cycles
            assert peer.again == []
        finally:
            if collecting:
                gc.enable()
            base.close()


# ---- real signals: a script's reads under a fast time limit ----

SIGNALS_SCRIPT = r'''
import signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import kestrix.base._Corvane as C
from support.api import install_api

install_api(0)
family, netloc, kind, ends = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
if family == "rest":
    base = C.RestIpBaseDriver(options={"interfaces": "127.0.0.1", "maxConnections": 2})
else:
    base = C.IfmIpBaseDriver(None, {"maxConnections": 2})


class Limit(TimeoutError):
    pass


class State:
    reading = False  # the handler raises only inside a read (and ends it): the loop's own steps go on


def handler(signum, frame):
    if not State.reading:
        return
    State.reading = False
    if kind == "TimeoutError":
        raise Limit("the script's own time limit")
    if kind == "SystemExit":
        sys.exit(3)
    raise KeyboardInterrupt


signal.signal(signal.SIGALRM, handler)
read = lambda token: base.getHttp(netloc + "/v/" + token, None).data
read("warm")
others, wrong, n, ended, swallowed = [], 0, 0, 0, 0
end = time.monotonic() + 60
signal.setitimer(signal.ITIMER_REAL, 0.0007, 0.0007)
while ended < ends and time.monotonic() < end:
    n += 1
    try:
        State.reading = True
        value = read(str(n))
        if not State.reading:  # its handler raised inside it, yet the read returned
            swallowed += 1
        State.reading = False
        if value != b'{"v": "%d"}' % n:
            wrong += 1
            print("wrong", n, value, flush=True)
    except (Limit, KeyboardInterrupt, SystemExit):
        ended += 1
    except Exception as e:
        State.reading = False
        others.append(repr(e)[:200])
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_IGN)
(pool,) = [base._http.pools[key] for key in base._http.pools.keys()]
q = pool.pool
print("ended", ended, "reads", n, "wrong", wrong, "swallowed", swallowed, flush=True)
print("others", others[:3], len(others), flush=True)
print("places", len(q.queue) + getattr(q, "_kxLost", 0), getattr(q, "_kxHeld", 0), q.maxsize, flush=True)
got, slowest = {}, [0.0]
def reader(name):
    for k in range(5):
        start = time.monotonic()
        got.setdefault(name, []).append(read("%s%d" % (name, k)))
        slowest[0] = max(slowest[0], time.monotonic() - start)
threads = [threading.Thread(target=reader, args=(name,), daemon=True) for name in "ab"]
for t in threads:
    t.start()
for t in threads:
    t.join(5)
ok = got == {name: [b'{"v": "%s%d"}' % (name.encode(), k) for k in range(5)] for name in "ab"}
print("threads", ok, "%.3f" % slowest[0], flush=True)
start = time.monotonic()
base.close()
print("closed %.3f" % (time.monotonic() - start), flush=True)
'''


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", ["TimeoutError", "KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_reads_under_a_fast_time_limit_lose_no_place(loopback_only, family, kind):  # noqa: F811
    """A script reads a prompt master in a loop while SIGALRM comes every 0.7 ms and its
    handler raises (a TimeoutError of the script's own, KeyboardInterrupt, sys.exit): after
    400 reads that a signal ended (4000 on urllib3's own path), the pool of two places has
    both, two threads read their own values at once, the close returns at once, and every
    signal reached the script as its handler's own exception: no read whose handler raised
    returned, and no request was sent again (the master had each token once)."""
    make, host = FAMILIES[family]
    host = host[:-1] + "1"
    env = environment({})
    with RawHttpPeer(host, echo, once=True) as peer:
        # urllib3's own path spends less of a read in the steps that lost places: more reads
        ends = 400 if SHORT_WAY else 4000
        code, out, err = run_to_end(command(SIGNALS_SCRIPT, TESTS, family, peer.netloc, kind, ends), env, 90,
                                    "the script hung")
    assert code == 0, (out, err[-3000:])
    said = {line.split(" ", 1)[0]: line for line in out.splitlines()}
    ended = re.match(r"ended (\d+) reads \d+ wrong (\d+) swallowed (\d+)$", said["ended"])
    # no read went on after its handler raised, and none was sent again
    assert ended and (ended.group(3), len(peer.again)) == ("0", 0), (said["ended"], len(peer.again), peer.again[:3])
    assert "wrong" not in said, out  # no read returned another read's value
    assert int(ended.group(1)) == ends, out
    assert said["others"] == "others [] 0", out  # every signal reached the script as its own exception
    assert said["places"] == "places 2 0 2", out
    assert said["threads"].startswith("threads True ") and float(said["threads"].split()[2]) < PROMPT, out
    assert float(said["closed"].split()[1]) < 0.5, out
