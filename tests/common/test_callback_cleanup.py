"""A clean-up from a stream's callback does all of its work.

A stream runs on the port of a connected device, and the stream's callback cleans up on its
first sample: the device's `disconnect()`, the master's `disconnect()`, the base driver's
`close()`, or (the yardstick of the others) the stream's own stop. The callback runs on the
stream's timer thread while the tick holds the master's wire lock, so the clean-up takes the
path that sends nothing on an exchange in progress; it still does every local step: the
port's stream is stopped as the stop from the same callback stops it. Afterwards, in every
family with a stream:

- the clean-up returned without an error;
- `isStreamingActive(port)` is falsy and the stream's timer has ended;
- no callback follows (QUIET seconds), and nothing more reaches the fake master: no
  further requests of a stream that reads (timed sampling, Turck, IQ2, REST, ifm);
- a master that streams by itself (TMG over IP and USB, Balluff) was told to stop by the
  device's disconnect and by the stop.

Each family's fake and master set-up are the exit tests' (`support/exit_script.py`), run in
this process; the simulator's is the simulated master with a simulated device.

A signal handler's device disconnect, in a script of its own, interrupts the main thread's
read of a late master while a stream runs on the device's port (the USB families, whose
stream reads the master over the line the read holds): the handler sends nothing on the
interrupted line, and the port's stream is stopped all the same."""
import contextlib
import json
import signal
import threading
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.comports import patch_comports
from support.device_description import DeviceDescription
from support.ifm_listeners import ifm_ip_posts, ifm_timers

SAMPLE_MS = 50
FIRST_WITHIN = 10.0  # the first sample comes this soon after the start (a busy machine)
SETTLE = 0.4         # what the clean-up sent reaches the fake this soon after it returned
QUIET = 1.0          # no callback and no request of the stream follows in this long after that
LONG = 30            # the drivers' time-outs


class Setup:
    """A connected master `m` of `base` with a connected device `dev` on the stream's port
    `port`; `sent()` counts what has reached the fake master so far, `streaming()` whether
    the fake master streams by itself (None for a master that does not)."""

    def __init__(self, base, m, dev, port, sent, streaming=lambda: None):
        self.base, self.m, self.dev, self.port, self.sent, self.streaming = base, m, dev, port, sent, streaming


# Each family's device driver class (a name in _Corvane).
DEVICES = {
    "tmg-ip": "TmgIp", "balluff": "TmgIp", "tmg-usb": "TmgUsbSerial", "rest": "RestIp", "ifm-ip": "IfmIp",
    "ifm-usb": "IfmUsbSerial", "turck": "TurckIp", "iq2-ip": "Iq2Ip", "iq2-usb": "Iq2UsbSerial",
}


# The families whose master streams by itself once told to, and how the fake says it does.
SELF_STREAMING = {
    "tmg-ip": lambda fake: fake.peer.streaming is not None,
    "balluff": lambda fake: fake.peer.streaming is not None,
    "tmg-usb": lambda fake: fake.peer._streaming is not None,
    "ifm-ip": lambda fake: bool(ifm_timers(fake.peer.model)),
}


def _comports(monkeypatch, records):
    patch_comports(monkeypatch, records)


@contextlib.contextmanager
def vendor(name, monkeypatch):
    with contextlib.ExitStack() as stack:
        fake = stack.enter_context(ES.in_process_fake(name, monkeypatch))
        ns = {"C": C, "Tarvosk": Tarvosk, "ARGS": fake.args,
              "comports": lambda *records: _comports(monkeypatch, records)}
        try:
            exec(ES.MASTERS[name] % {"check": 0, "long": LONG}, ns)
            base, m = ns["base"], ns["m"]
            dev = getattr(C, DEVICES[name])(m, ns["PORT"], DeviceDescription())
            dev.connect()
            if name == "ifm-ip":
                stack.enter_context(ifm_ip_posts(fake, m))
            streaming = SELF_STREAMING.get(name)
            yield Setup(base, m, dev, ns["PORT"], fake.sent,
                        (lambda: streaming(fake)) if streaming else (lambda: None))
        finally:
            if "base" in ns:
                with contextlib.suppress(Exception):
                    ns["base"].close()


@contextlib.contextmanager
def simulator(name, monkeypatch):
    from kestrix.base import _Quellin
    from support.device_description import sample_device

    monkeypatch.setattr(_Quellin.IoddBaseDriver, "globalStat", Tarvosk.Statistics([_Quellin.Sim]))
    base = _Quellin.SimBaseDriver()
    try:
        m = base.getSimMasterDrivers("sim")
        m.connect()
        desc = sample_device(api=Tarvosk.CommonDriverManager.iodd)
        sim = desc.createSim(m, 1)
        sim.connect({})
        # The simulated master has no wire: what reaches it are the stream's reads of it.
        reads = []
        real = m.readProcessData

        def counting(*args, **kwargs):
            reads.append(args)
            return real(*args, **kwargs)
        m.readProcessData = counting
        yield Setup(base, m, sim, 1, lambda: len(reads))
    finally:
        base.close()


FAMILIES = [pytest.param(simulator, "simulator", id="simulator")] + [
    pytest.param(vendor, name, id=name) for name in ES.FAMILY_FAKES]

# The clean-ups that the callback runs, each given the set-up.
CLEANUPS = {
    "device disconnect": lambda s: s.dev.disconnect(),
    "master disconnect": lambda s: s.m.disconnect(force=True),
    "base close": lambda s: s.base.close(),
    "stream stop": lambda s: s.m.streamProcessDataStop(s.port),
}
# The clean-ups that tell a master which streams by itself to stop. A master's disconnect and
# its base driver's close from the callback end the master's connection without a word on it
# (the UDP base driver's close ends its socket first, as an ordinary close does).
TELLS = ("device disconnect", "stream stop")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("cleanup", list(CLEANUPS))
@pytest.mark.parametrize("family, name", FAMILIES)
def test_a_clean_up_from_a_stream_callback_stops_the_stream(api, monkeypatch, loopback_only, family, name,  # noqa: F811
                                                            cleanup):
    with family(name, monkeypatch) as setup:
        m = setup.m
        calls = []      # the time of each call of the callback
        outcome = []    # the clean-up's outcome: "ok" or its error
        done = threading.Event()

        def callback(*args):
            calls.append(time.monotonic())
            if len(calls) > 1:
                return
            try:
                CLEANUPS[cleanup](setup)
                outcome.append("ok")
            except Exception as e:  # the finding
                outcome.append("%s: %s" % (type(e).__name__, e))
            finally:
                done.set()

        setup.dev.streamProcessDataStart(sampleTimeMs=SAMPLE_MS, callback=callback)
        timer = m._pdTimer
        told = setup.streaming()
        try:
            assert done.wait(FIRST_WITHIN), "no sample within %s s" % FIRST_WITHIN
            time.sleep(SETTLE)
            calls_then, sent_then = len(calls), setup.sent()
            time.sleep(QUIET)
            calls_after, sent_after = len(calls), setup.sent()
            active = m.isStreamingActive(setup.port)
            timer.join(5)
        finally:
            if m._pdTimer is not None:  # the fault: the stream left running is stopped here
                with contextlib.suppress(Exception):
                    m.streamProcessDataStop(setup.port)
        assert outcome == ["ok"], outcome
        assert not active, active
        assert not timer.is_alive()
        assert calls_after == calls_then, "%d more callbacks" % (calls_after - calls_then)
        assert sent_after == sent_then, "%d more requests reached the master" % (sent_after - sent_then)
        if told is not None and cleanup in TELLS:
            assert told, "the master did not stream"
            assert not setup.streaming(), "the master was not told to stop streaming"


# ---- a signal handler's device disconnect ------------------------------------------------------
# The script's main thread reads the master, which answers LATE_BY seconds late, while a stream
# runs on the device's port; SIGTERM comes INTO_READ seconds into the read, and the handler
# disconnects the device. The handler's clean-up sends nothing on the interrupted connection
# but still stops the port's stream.

LATE_BY = 4.0
INTO_READ = 0.4
ENDS_WITHIN = 30.0

HANDLER_SCRIPT = r'''
import signal
from support.device_description import DeviceDescription
dev = C.%(device)s(m, PORT, DeviceDescription())
dev.connect()
signal.signal(signal.SIGTERM, lambda *a: report("cleanup", dev.disconnect))
m.streamProcessDataStart(PORT, sampleTimeMs=50)
ready()
say("STARTING")
report("read", m.read, PORT, 0x10)
timer = m._pdTimer
say("REPORT", json.dumps(["after", {"streaming": bool(m.isStreamingActive(PORT)), "timer": timer is not None}]))
if timer is not None:
    outcome(m.streamProcessDataStop, PORT)
report("close", base.close)
say("END")
'''

HANDLER_FAMILIES = ("ifm-usb", "iq2-usb")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", HANDLER_FAMILIES)
def test_a_handlers_device_disconnect_stops_the_stream(name):
    make = {"ifm-usb": ES.ifm_usb_fake, "iq2-usb": ES.iq2_usb_fake}[name]
    script = ES.PRELUDE + ES.OUTCOME + ES.master(name, 0) + HANDLER_SCRIPT % {"device": DEVICES[name]}
    with make(LATE_BY) as fake, ES.script_run(script, fake.args) as run:
        info = json.loads(run.expect("READY", ES.SETUP_LIMIT) or "{}")
        fake.slow(info)
        run.tell()
        run.expect("STARTING", ES.SETUP_LIMIT)
        time.sleep(INTO_READ)
        sent = time.monotonic()
        run.proc.send_signal(signal.SIGTERM)
        ended = ES.exit_of(run, sent, ENDS_WITHIN)
    ended.check_clean()
    assert "Traceback" not in ended.errors, ended.errors
    cleanup = ended.reports.get("cleanup")
    assert cleanup is not None and "ok" in cleanup, (cleanup, ended.errors)
    assert ended.reports.get("after") == {"streaming": False, "timer": False}, ended.reports
    assert "ok" in ended.reports.get("close", {}), ended.reports
