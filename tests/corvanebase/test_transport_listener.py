"""TCP callback listener: start, shared use, callbacks, the stop command from the host's own
address, failures to bind and to stop, a stop that an exception interrupts, and the local
address that faces a master."""
import contextlib
import signal
import socket
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as cb
from peers import loopback_only  # noqa: F401  (fixture)
from support.transport import pauses  # noqa: F401  (fixture)

pytestmark = pytest.mark.usefixtures("loopback_only")

LOCAL = "127.0.0.71"


class FakeListenerDriver(cb.TcpListenerBaseDriver):
    def __init__(self):
        cb.TcpListenerBaseDriver.__init__(self)
        cb.IoddBaseDriver.__init__(self)
        self._active = False
        self._version = self._build = self._datum = None

    @staticmethod
    def driverName():
        return "FakeListen"


class CallbackListener:
    """A listener thread body as a deriving driver writes one: takes callbacks, and ends on
    ";" sent from the host itself (unless told to ignore it). While `serving` is clear it
    holds the connections that reach it, as a listener that waits for a lock does."""

    def __init__(self, ignore_stop=False):
        self.received = []
        self.stop_peers = []
        self.ignore_stop = ignore_stop
        self.release = threading.Event()
        self.serving = threading.Event()
        self.serving.set()

    def __call__(self, netAddr, sock):
        sock.listen(5)
        sock.settimeout(0.05)
        try:
            while not self.release.is_set():
                try:
                    conn, peer = sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return  # the driver ended the socket
                with conn:
                    while not self.serving.wait(0.05):
                        if self.release.is_set():
                            return
                    if self._serve(netAddr, conn, peer):
                        return
        finally:
            sock.close()

    def _serve(self, netAddr, conn, peer):
        conn.settimeout(0.05)
        while not self.release.is_set():
            try:
                data = conn.recv(160)
            except socket.timeout:
                continue
            if not data:
                return False
            if b";" in data.split(b"\r\n"):
                self.stop_peers.append(peer[0])
                if not self.ignore_stop and cb.TcpListenerBaseDriver._fromOwnHost(netAddr, peer):
                    return True
                continue
            self.received.append(data)
        return False


def free_port(host=LOCAL):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def drv(api):
    return FakeListenerDriver()


@pytest.fixture
def books():
    """The dictionaries a deriving driver keeps: threads, registrations, subscriptions, periods."""
    b = type("Books", (), {})()
    b.threads, b.events, b.timers, b.subscribed, b.periods = {}, {}, {}, {}, {}
    b.netAddr = (LOCAL, free_port())
    b.listener = CallbackListener()
    yield b
    b.listener.release.set()
    for t in b.threads.values():
        t.join(5)


def start(drv, b, master, port, kind="event", portList=None, **kw):
    kw.setdefault("subscribedPorts", b.subscribed)
    drv._startListener(master, port, b.netAddr, kind, b.threads, (master, port),
                       b.events if portList is None else portList, listener=b.listener, **kw)


def stop(drv, b, master, port, kind="event", portList=None, **kw):
    kw.setdefault("subscribedPorts", b.subscribed)
    drv._stopListener(master, port, b.netAddr, kind, b.threads, (master, port),
                      b.events if portList is None else portList, **kw)


def callback(netAddr, data):
    """A master's callback; the listener thread may not be listening yet."""
    for _ in range(100):
        try:
            c = socket.create_connection(netAddr, timeout=2)
            break
        except ConnectionRefusedError:
            threading.Event().wait(0.02)
    with c:
        c.sendall(data)


def test_start_callback_and_stop(drv, books, api, capsys):
    b = books
    start(drv, b, "127.0.0.80", 1, dtMs=100, dtMsAdr="127.0.0.80", listenerDtMs=b.periods)
    thread = b.threads[b.netAddr]
    assert thread.is_alive() and thread.daemon
    start(drv, b, "127.0.0.81", 2)
    assert b.threads[b.netAddr] is thread
    assert b.events[b.netAddr] == [("127.0.0.80", 1), ("127.0.0.81", 2)]
    assert b.subscribed == {"127.0.0.80": [1], "127.0.0.81": [2]} and b.periods == {"127.0.0.80": 100}
    callback(b.netAddr, b"POST /event")
    stop(drv, b, "127.0.0.81", 2)
    assert thread.is_alive()
    stop(drv, b, "127.0.0.80", 1, dtMsAdr="127.0.0.80", listenerDtMs=b.periods)
    assert not thread.is_alive() and b.threads == {}
    assert b.events == {b.netAddr: []} and b.subscribed == {"127.0.0.80": [], "127.0.0.81": []}
    assert b.periods == {}
    assert b.listener.received == [b"POST /event"] and b.listener.stop_peers == [LOCAL]
    out = capsys.readouterr().out
    assert "FakeListen starting event listener at %s:%s" % b.netAddr in out
    assert "FakeListen stopping event listener at %s:%s" % b.netAddr in out


def test_duplicate_registration(drv, books):
    b = books
    start(drv, b, "127.0.0.80", 1)
    with pytest.raises(Tarvosk.DriverException) as exc:
        start(drv, b, "127.0.0.80", 1)
    assert str(exc.value) == "event listener already active for 127.0.0.80 port 1: %s:%s" % b.netAddr
    assert b.events[b.netAddr] == [("127.0.0.80", 1)]
    start(drv, b, "127.0.0.80", 1, shared=True)
    stop(drv, b, "127.0.0.80", 1)
    assert b.netAddr in b.threads
    stop(drv, b, "127.0.0.80", 1)
    assert b.threads == {}


def test_shared_listener_ends_with_the_last_registration_of_any_kind(drv, books):
    b = books
    smob = {}
    start(drv, b, "127.0.0.80", 1, shared=True)
    start(drv, b, "127.0.0.80", "timer[1]", "timer", b.timers, shared=True, subscribedPorts=None)
    kinds = (smob, b.timers, b.events)
    stop(drv, b, "127.0.0.80", 1, shared=kinds)
    assert b.netAddr in b.threads
    stop(drv, b, "127.0.0.80", "timer[1]", "timer", b.timers, shared=kinds, subscribedPorts=None)
    assert b.threads == {}


@pytest.mark.parametrize("master, port, text", [
    ("127.0.0.80", 1, "event listener not started: {0}:{1}"),
    ("127.0.0.80", 9, "event listener not active for 127.0.0.80 port 9: {0}:{1}"),
])
def test_stop_errors_change_nothing(drv, books, master, port, text):
    b = books
    if port == 9:
        start(drv, b, "127.0.0.80", 1)
    with pytest.raises(Tarvosk.DriverException) as exc:
        stop(drv, b, master, port)
    assert str(exc.value) == text.format(*b.netAddr)
    if port == 9:
        assert b.events[b.netAddr] == [("127.0.0.80", 1)]
        stop(drv, b, "127.0.0.80", 1)


def test_listener_that_cannot_bind_raises_and_undoes_its_registration(drv, books, api, capsys, pauses):
    b = books
    b.events[b.netAddr] = [("127.0.0.82", 5)]
    with socket.socket() as holder:
        holder.bind(b.netAddr)
        holder.listen(1)
        with pytest.raises(Tarvosk.DriverException) as exc:
            start(drv, b, "127.0.0.80", 1, dtMs=100, dtMsAdr="x", listenerDtMs=b.periods)
    prefix = "FakeListen failed to start event listener at %s:%s: " % b.netAddr
    assert str(exc.value).startswith(prefix)
    assert prefix in capsys.readouterr().out
    assert b.threads == {} and b.events == {b.netAddr: [("127.0.0.82", 5)]}
    assert b.subscribed == {} and b.periods == {}
    assert pauses == [1.0] * 4  # five binds
    b.events.clear()
    with socket.socket() as holder:
        holder.bind(b.netAddr)
        holder.listen(1)
        with pytest.raises(Tarvosk.DriverException):
            start(drv, b, "127.0.0.80", 1)
    assert b.events == {}


class NoThreads:
    """The threading module of a host that cannot start another thread."""

    class Thread(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    def __getattr__(self, name):
        return getattr(threading, name)


def test_listener_whose_thread_cannot_start_raises_and_undoes_its_registration(drv, books, api, capsys,
                                                                               monkeypatch):
    b = books
    monkeypatch.setattr(cb, "threading", NoThreads())
    with pytest.raises(Tarvosk.DriverException) as exc:
        start(drv, b, "127.0.0.80", 1, dtMs=100, dtMsAdr="x", listenerDtMs=b.periods)
    text = "FakeListen failed to start event listener at %s:%s: can't start new thread" % b.netAddr
    assert str(exc.value) == text and text in capsys.readouterr().out
    assert b.threads == {} and b.events == {} and b.subscribed == {} and b.periods == {}
    with socket.socket() as probe:
        probe.bind(b.netAddr)  # the listening socket was closed


def test_listener_that_ignores_the_stop_command_is_ended_and_forgotten(drv, books, api, capsys):
    """A listener that serves nothing once its stop command has come is not waited for without
    a bound: the stop ends its socket, says so and forgets it."""
    b = books
    b.listener.ignore_stop = True
    start(drv, b, "127.0.0.80", 1, dtMs=1, dtMsAdr="k", listenerDtMs=b.periods)
    thread = b.threads[b.netAddr]
    stop(drv, b, "127.0.0.80", 1, dtMsAdr="k", listenerDtMs=b.periods)
    thread.join(5)
    assert not thread.is_alive() and b.netAddr not in b.threads and not any(b.events.values())
    out = capsys.readouterr().out
    assert "FakeListen stopping event listener at %s:%s: it did not reach the stop command, its socket is ended" \
        % b.netAddr in out


def test_listener_whose_thread_has_ended_is_forgotten_by_its_stop(drv, books, api, capsys, pauses):
    """Nothing listens there any more: the stop sends nothing and forgets it at once."""
    b = books
    start(drv, b, "127.0.0.80", 1, dtMs=1, dtMsAdr="k", listenerDtMs=b.periods)
    b.listener.release.set()
    b.threads[b.netAddr].join(5)
    stop(drv, b, "127.0.0.80", 1, dtMsAdr="k", listenerDtMs=b.periods)
    assert b.threads == {} and b.periods == {} and pauses == []
    assert "failed to stop" not in capsys.readouterr().out


@contextlib.contextmanager
def interrupted_after(seconds):
    """The main thread's wait is interrupted `seconds` from now by a signal whose handler
    raises TimeoutError (a script's own time limit); the handler before is put back."""
    def limit(signum, frame):
        raise TimeoutError("the script's time limit")

    before = signal.signal(signal.SIGUSR2, limit)
    timer = threading.Timer(seconds, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR2))
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGUSR2, before)


@pytest.mark.parametrize("meanwhile", ["its thread has ended", "it still serves what came before its stop command"])
def test_stop_interrupted_while_it_waits_leaves_a_listener_that_nothing_new_is_added_to(drv, books, meanwhile):
    """A stop interrupted in its wait for the listener (which holds its queue, as one that
    waits for a lock does) leaves it to end at the stop command it got; the next start waits
    for that and forgets it, and opens a listener that serves."""
    b = books
    start(drv, b, "127.0.0.80", 1, dtMs=100, dtMsAdr="k", listenerDtMs=b.periods)
    ending = b.threads[b.netAddr]
    b.listener.serving.clear()
    with interrupted_after(0.3), pytest.raises(TimeoutError):
        stop(drv, b, "127.0.0.80", 1, dtMsAdr="k", listenerDtMs=b.periods)
    assert b.threads == {b.netAddr: ending} and ending.is_alive() and b.periods == {}
    if meanwhile == "its thread has ended":
        b.listener.serving.set()
        ending.join(5)
        assert not ending.is_alive()
        late = None
    else:  # it gets to its stop command while the start waits for it
        late = threading.Timer(0.3, b.listener.serving.set)
        late.start()
    try:
        start(drv, b, "127.0.0.81", 2)
    finally:
        if late is not None:
            late.join()
    new = b.threads[b.netAddr]
    assert new is not ending and new.is_alive() and not ending.is_alive()
    callback(b.netAddr, b"POST /after")
    stop(drv, b, "127.0.0.81", 2)
    assert b.threads == {} and b.listener.received == [b"POST /after"]
    assert b.listener.stop_peers == [LOCAL, LOCAL]  # each listener ended at its own stop command


def test_signal_handlers_time_out_in_the_stops_connect_reaches_the_caller_and_the_next_start_stops_it(drv, books):
    """The stop's connect to a listener whose accept queue is full waits 0.5 s and then ends
    the listener early; a handler's TimeoutError (socket.timeout is TimeoutError) sooner is no
    time-out of the connect: it reaches the caller, and the listener, told nothing yet, drops
    nothing. The next start tells it to end, waits for it and opens a listener of its own."""
    b = books
    start(drv, b, "127.0.0.80", 1, dtMs=100, dtMsAdr="k", listenerDtMs=b.periods)
    ending = b.threads[b.netAddr]
    callback(b.netAddr, b"POST /before")  # once it listens
    b.listener.serving.clear()  # it holds the next connection and takes no more
    queued = []
    try:
        while True:  # the accept queue is filled until a connect is not made
            s = socket.socket()
            queued.append(s)
            s.settimeout(0.5)
            try:
                s.connect(b.netAddr)
            except socket.timeout:
                break
            s.sendall(b"POST /queued")
        with interrupted_after(0.2), pytest.raises(TimeoutError, match="the script's time limit"):
            stop(drv, b, "127.0.0.80", 1, dtMsAdr="k", listenerDtMs=b.periods)
    finally:
        for s in queued:
            s.close()
    assert b.threads == {b.netAddr: ending} and ending.is_alive() and b.periods == {}
    assert not getattr(ending, "_kxListenerStopped", False)
    b.listener.serving.set()  # it serves its queue, and then has room for a connect
    posted = [b"POST /before"] + [b"POST /queued"] * (len(queued) - 1)
    end = time.monotonic() + 5
    while b.listener.received != posted and time.monotonic() < end:
        time.sleep(0.01)
    assert b.listener.received == posted
    start(drv, b, "127.0.0.81", 2)
    new = b.threads[b.netAddr]
    assert new is not ending and new.is_alive() and not ending.is_alive()
    assert b.listener.stop_peers == [LOCAL]  # it ended at one stop command, and dropped nothing
    stop(drv, b, "127.0.0.81", 2)
    assert b.threads == {}


@pytest.mark.parametrize("peer, own", [
    ((LOCAL, 4000), True),
    ("127.0.0.1", True),
    (("::1", 5, 0, 0), True),
    (("192.0.2.9", 4000), False),
    ("not an address", False),
])
def test_stop_is_taken_only_from_the_host_itself(peer, own):
    assert cb.TcpListenerBaseDriver._fromOwnHost((LOCAL, 8080), peer) is own
    assert cb.TcpListenerBaseDriver._fromOwnHost(("192.0.2.9", 8080), ("192.0.2.9", 1)) is True


def test_callback_address_faces_the_master():
    assert cb.TcpListenerBaseDriver._initCallbackIp("127.0.0.5") == "127.0.0.1"
    with pytest.raises(OSError):
        cb.TcpListenerBaseDriver._initCallbackIp("::1")  # not an IPv4 address
