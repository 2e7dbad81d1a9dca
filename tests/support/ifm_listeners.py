"""What the ifm-IP tests look at in a base driver's callback listeners: the registrations of a
master, the listener threads, the threads that no registration keeps, and whether samples are
the fake master's posts (used by the tests in process and by their child scripts alike); and,
for the tests in process against the fake masters of peers.ifm (IfmIpBench), a start of each
kind, what the master would post after it, and whether the next start gets the posts."""
import contextlib
import socket
import threading
import time

POSTS_WAIT = 3.0   # a stream gets the master's posts this soon
EVENT_WAIT = 3.0   # a posted event is stored this soon

REGISTRIES = ("_eventListenerPorts", "_smobListenerPorts", "_timerListenerAdrs")


def registered(base, address):
    """The entries of the master at `address` in the listener registries of `base`, by registry
    (only the registries that hold one)."""
    found = {}
    for name in REGISTRIES:
        entries = [list(e) for entries in list(getattr(base, name).values()) for e in entries if e[0] == address]
        if entries:
            found[name] = entries
    return found


def listener_threads():
    """The listener threads alive."""
    return [t for t in threading.enumerate() if "_eventListener" in t.name and t.is_alive()]


def port_free(address):
    """Whether a server may listen on `address` ((host, port)) now: a listener's port freed."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(tuple(address))
        except OSError:
            return False
    return True


def timers():
    """The package's timers (RepeatTimer threads) alive."""
    import kestrix.base.Tarvosk as Tarvosk
    return {t for t in threading.enumerate() if isinstance(t, Tarvosk.RepeatTimer) and t.is_alive()}


def strays(base, wait=0.0):
    """The names of the listener threads alive that no registration of `base` keeps, once they
    had `wait` s to end."""
    end = time.monotonic() + wait
    while True:
        kept = list(base._eventListenerThreads.values())
        left = [t.name for t in listener_threads() if t not in kept]
        if not left or time.monotonic() > end:
            return left
        time.sleep(0.02)


def posted(samples):
    """Whether the samples are the fake master's posts (each sample's second byte 0xAA; polled
    process data reads 0a1b)."""
    return bool(samples) and all((s & 0xFF if isinstance(s, int) else bytes(s)[1]) == 0xAA for s in samples)


def wait_for(cond, timeout=3.0):
    """Whether `cond()` comes true within `timeout` s."""
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def listener(m):
    """The callback listener's address of the master `m`."""
    return (m._netip, m._netport)


def start_of(kind, m, samples):
    """The start of the kind on port 0 of `m` ("stream": over a master timer, "device": a
    device's connect() with its events, "smob": a SMOB stream; the streams' samples go to
    `samples`): gives what ends it again."""
    import kestrix.base._Corvane as V
    from support.device_description import DeviceDescription

    if kind == "device":
        dev = V.IfmIp(m, 0, DeviceDescription())
        dev.connect()
        return dev.disconnect
    m.streamProcessDataStart(0, sampleTimeMs=500 if kind == "smob" else 100,
                             callback=lambda index, times, got: samples.extend(got))
    return lambda: m.streamProcessDataStop(0)


def at_master(m):
    """What the fake master would post, as its model has it: subscribed timers, port 1's
    events, SMOB ports."""
    events = [adr for adr, _ in m.model.subscriptions if "/port[1]/iolinkdevice/iolinkevent/" in adr]
    return {"timers": m.peer.subscribed_timers(),
            "events": bool(events) and events[-1].endswith("/subscribe"),
            "smob": [p for p in range(m.model.numPorts) if m.model.points["/iolinkmaster/port[%d]/senddatatosmob" % (p + 1)]]}


NOTHING = {"timers": {}, "events": False, "smob": []}  # at_master of a master that posts nothing


def check_works(kind, m, base):
    """The next start of the kind gets what the master posts (a SMOB start: is registered and
    switched on at the master, with nothing else of the master registered)."""
    from support.exit_script import EVENT_CODE, post_event

    samples = []
    end = start_of(kind, m, samples)
    try:
        if kind == "stream":
            assert not m._pdTimedReading
            assert wait_for(lambda: len(samples) >= 2, POSTS_WAIT) and posted(samples), samples
        elif kind == "device":
            post_event(m.peer.host, listener(m), EVENT_CODE)
            assert wait_for(lambda: base._readEventBuffer(m.address, 0)[1] is not None, EVENT_WAIT)
        else:
            assert not m._pdTimedReading and registered(base, m.address) == {"_smobListenerPorts": [[m.address, 0]]}
            assert at_master(m)["smob"] == [0]
    finally:
        end()


def ifm_timers(model):
    """The timers of the fake ifm master that the driver has subscribed to (their data
    changes are posted to the driver's listener) and not unsubscribed from since."""
    on = {}
    for adr, _ in list(model.subscriptions):
        if adr.startswith("/timer["):
            on[int(adr[len("/timer["):adr.index("]")])] = adr.endswith("/subscribe")
    return [timer for timer, subscribed in on.items() if subscribed]


@contextlib.contextmanager
def ifm_ip_posts(fake, m):
    """The fake ifm master posts each timer's data (port 0's process data) to the driver's
    listener every 50 ms while the driver is subscribed to that timer, as a master does, and
    its stream runs. (A stop from inside the stream's callback while the posts fill the
    listener's queue is tests/common/test_end_from_callback_beside_readers.py's matter.)"""
    from peers.ifm.ip import callback_body, chunked_post, send_callback, timer_payload

    stop = threading.Event()

    def post():
        counter = 0
        while not stop.wait(0.05):
            if m._pdTimer is None:
                continue
            for timer in ifm_timers(fake.peer.model):
                counter += 1
                body = callback_body(timer_payload(timer, counter, {0: bytes([counter & 0xFF, 0xAA])}),
                                     srcurl="00:02:01:00:00:01/timer[%d]/counter" % timer)
                with contextlib.suppress(OSError):
                    send_callback(m.address, (m._netip, m._netport), [chunked_post(body)])

    poster = threading.Thread(target=post, name="ifm timer posts")
    poster.start()
    try:
        yield
    finally:
        stop.set()
        poster.join()
