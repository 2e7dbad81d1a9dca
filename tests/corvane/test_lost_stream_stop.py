"""A stream stop whose stop telegram is lost once on the network (UDP loses datagrams).

A TMG-IP or Balluff master streams a sample every 50 ms until it is told to stop; it drops the
driver's first stop telegram (code 0x1E) and answers everything else. In every row (the
master's stream stop, the device's disconnect, the master's forced disconnect):

- the call returns within RETURNS_WITHIN at a time-out of TIMEOUT s and raises nothing: a
  stream that goes on one time-out after the stop telegram is told to stop again;
- the master no longer streams, no stream timer runs and the stream's callback is not called
  once the call has returned;
- the next read gets its own value.

The same bound holds for a TMG-USB close of a master that goes on streaming through its stop
telegram and answers nothing else: the close returns within about one time-out.

A call still waiting after HUNG s has hung: the row then lets the master stop streaming, so
that the call ends and the row fails rather than holding the suite."""
import threading
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.device_description import DeviceDescription
from support.ifm_listeners import timers

TIMEOUT = 2
RETURNS_WITHIN = 5.0
HUNG = 15.0
INDEX, OWN = 0x18, b"tag of port 0"  # the read after the call, and the value that is its own
CLOSE_WITHIN = TIMEOUT + 2.5  # a close of a master that does not answer: about one time-out
QUIET = 0.5  # how long nothing of the stream may run after the call

REG = C.IoddBaseDriver.commonDrivers

CALLS = {
    "stop": lambda m, dev, port: m.streamProcessDataStop(port),
    "device disconnect": lambda m, dev, port: dev.disconnect(),
    "forced disconnect": lambda m, dev, port: m.disconnect(force=True),
}


def bounded(call, what, release):
    """Runs `call` on a thread of its own: its outcome ("ok" or its exception) and how long it
    took; a call still waiting after HUNG s fails the test, once `release` let it end."""
    outcome = []

    def run():
        try:
            call()
            outcome.append("ok")
        except Exception as e:  # the row reports it
            outcome.append(e)

    worker = threading.Thread(target=run, name="lost stop: %s" % what)
    began = time.monotonic()
    worker.start()
    worker.join(HUNG)
    took = time.monotonic() - began
    if worker.is_alive():
        release()
        worker.join(30)
        pytest.fail("%s still waits %.0f s after the stop telegram" % (what, HUNG))
    return outcome[0], took


def stream(m, port):
    """Starts a stream on `port` of `m` (a sample every 50 ms); gives the times at which its
    callback ran, once it has delivered a few samples."""
    samples = []
    m.streamProcessDataStart(port, sampleTimeMs=50, callback=lambda data: samples.append(time.monotonic()))
    deadline = time.monotonic() + 5
    while len(samples) < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert samples, "the stream delivers nothing"
    return samples


@pytest.fixture
def api(api):
    api._getIndexVar = lambda index: {"name": "Index %d" % index}
    return api


@pytest.mark.timeout(120)
@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("name", ["tmg-ip", "balluff"])
def test_a_lost_stop_telegram_does_not_hang_the_stop(api, monkeypatch, loopback_only, name, call):  # noqa: F811
    with ES.in_process_fake(name, monkeypatch) as fake, ES.made(name, monkeypatch, fake, TIMEOUT) as make:
        master = fake.peer
        master.params[(0, INDEX, 0)] = OWN
        timers_before = timers()
        base, m, port = make()
        dev = getattr(C, ES.DEVICES[name])(m, port, DeviceDescription())
        dev.connect()
        samples = stream(m, port)
        master.rule(0x1E, "drop")  # the stop telegram is lost once

        # A call that hangs ends once the master stops streaming.
        outcome, took = bounded(lambda: CALLS[call](m, dev, port), call, lambda: setattr(master, "streaming", None))
        assert outcome == "ok", outcome
        assert took < RETURNS_WITHIN, "%s took %.1f s" % (call, took)

        returned = len(samples)
        time.sleep(QUIET)
        assert master.streaming is None, "the master still streams"
        assert len(samples) == returned, "the stream's callback ran after the call returned"
        assert not {t for t in timers() - timers_before if t.is_alive()}, "a stream timer still runs"
        assert not m.isStreamingActive()
        if call == "forced disconnect":
            m.connect()
        assert bytes(m.read(port, INDEX)) == OWN


@pytest.mark.timeout(120)
def test_a_close_of_a_master_that_streams_on_and_answers_nothing_else(api, monkeypatch):
    name = "tmg-usb"
    with ES.in_process_fake(name, monkeypatch) as fake, ES.made(name, monkeypatch, fake, TIMEOUT) as make:
        peer = fake.peer
        timers_before = timers()
        base, m, port = make()
        samples = stream(m, port)
        peer.stopIgnored = True  # the master streams on through its stop telegram
        fake.slow({})  # and answers nothing else

        def release():
            peer._streaming = None

        outcome, took = bounded(base.close, "the close", release)
        assert outcome == "ok" or isinstance(outcome, Tarvosk.DriverException), outcome
        assert took < CLOSE_WITHIN, "the close took %.1f s (%s)" % (took, outcome)
        returned = len(samples)
        time.sleep(QUIET)
        assert len(samples) == returned, "the stream's callback ran after the close returned"
        assert not {t for t in timers() - timers_before if t.is_alive()}, "a timer of the master still runs"
        assert not REG.checkBaseDriverActive(type(base)), "the base driver is still registered"
        release()  # the master unplugged and plugged in again
        peer.stopIgnored = False
        fake.prompt()
        base, m, port = make()
        assert bytes(m.readProcessData(port, None)) == bytes(peer.pdIn[port])
