"""A close of a UDP base driver while a stream runs on a connected device's port finishes its
work.

The TMG-IP base driver (TMG-IP and Balluff masters) closes its socket first; its close then
disconnects its masters and their devices. The device's disconnect stops the port's stream,
whose stop telegram can no longer be sent: the stream ends locally and is warned about, as a
whole master's disconnect in a close ends it. Afterwards:

- the close returned without an error, and the stop's failure was warned about;
- `isStreamingActive(port)` is falsy, and no timer of the master runs;
- the registry lists none of the base driver's masters;
- a new base driver of the family connects to the same master (which still streams: nothing
  told it to stop) and reads a parameter.

The stream is the device's own or the master's on the device's port; the close comes from
the main thread, from another thread, and from a `RepeatTimer`'s function. Fakes and drivers
run in this process, in a network namespace of the test's own (the TMG ports are fixed)."""
import contextlib
import re
import threading

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.device_description import DeviceDescription

SAMPLE_MS = 50
WAIT = 30  # the longest wait for a closer's close
REG = C.IoddBaseDriver.commonDrivers
VALUE = b"kestrix"  # the parameter that a later base driver reads
FAMILIES = ("tmg-ip", "balluff")

STREAMS = {
    "device stream": lambda m, dev: dev.streamProcessDataStart(sampleTimeMs=SAMPLE_MS),
    "master stream": lambda m, dev: m.streamProcessDataStart(dev.port, sampleTimeMs=SAMPLE_MS),
}


def close_in_thread(base):
    got = []
    closer = threading.Thread(target=lambda: got.append(outcome(base.close)), name="closer")
    closer.start()
    closer.join(WAIT)
    return got[0] if got else "the close did not return"


def close_in_timer(base):
    got = []
    done = threading.Event()

    def shutdown():
        timer.cancel()
        got.append(outcome(base.close))
        done.set()
    timer = Tarvosk.RepeatTimer("shutdown", 0.001, shutdown)
    timer.start()
    done.wait(WAIT)
    timer.join(5)
    return got[0] if got else "the close did not return"


CLOSERS = {
    "main thread": lambda base: outcome(base.close),
    "another thread": close_in_thread,
    "a RepeatTimer's function": close_in_timer,
}


def outcome(call):
    try:
        got = call()
        return "ok" if got is None else got
    except Exception as e:  # the finding
        return "%s: %s" % (type(e).__name__, e)


def connect(name, fake, bases):
    """The master of `fake`, connected by a new base driver of the family (noted in `bases`)."""
    ns = {"C": C, "Tarvosk": Tarvosk, "ARGS": fake.args}
    try:
        exec(ES.master(name, 0), ns)
    finally:
        if "base" in ns:
            bases.append(ns["base"])
    return ns["m"]


def timers():
    return {t for t in threading.enumerate() if isinstance(t, Tarvosk.RepeatTimer) and t.is_alive()}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("closer", list(CLOSERS))
@pytest.mark.parametrize("stream", list(STREAMS))
@pytest.mark.parametrize("name", FAMILIES)
def test_a_close_beside_a_devices_stream_finishes(api, monkeypatch, capfd, loopback_only, name,  # noqa: F811
                                                  stream, closer):
    with ES.in_process_fake(name, monkeypatch) as fake:
        timers_before = timers()
        bases, m = [], None
        try:
            m = connect(name, fake, bases)
            base = bases[0]
            dev = C.TmgIp(m, 0, DeviceDescription())
            dev.connect()
            STREAMS[stream](m, dev)
            assert m.isStreamingActive(0)
            capfd.readouterr()
            closed = CLOSERS[closer](base)
            warned = capfd.readouterr().out
            active = m.isStreamingActive(0)
            running = [t.name for t in timers() - timers_before]
            registered = m.address in REG.getActiveMasterAddresses()
            # A new base driver of the family: the master is free for it.
            fake.peer.params[(0, 0x10, 0)] = VALUE
            read = outcome(lambda: connect(name, fake, bases).read(0, 0x10))
        finally:
            # The fault: a stream left running is ended here, so that the close tried again
            # frees the registry for the tests after this one.
            for t in timers() - timers_before:
                t.cancel()
                t.join(5)
            if m is not None:
                m._pdTimer = None
            for b in bases:
                with contextlib.suppress(Exception):
                    b.close()
        assert closed == "ok", closed
        stop_failed = r"WARNING: %s: Stream stop failed while the base driver closes: .*\. Ending it\."
        assert re.search(stop_failed % re.escape(m.address), warned), warned
        assert not active, active
        assert running == [], running
        assert not registered
        assert read == VALUE, read
