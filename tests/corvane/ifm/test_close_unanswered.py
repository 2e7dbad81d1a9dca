"""An ifm-IP close whose master no longer answers does all of its local work.

A master with a device connected on port 0 (its IO-Link events subscribed), event checks on and
a stream on port 1; the master stops answering as ANSWERS says (unplugged, powered off, a web
server in trouble); then `base.close()`:

- the close returns, within about one time-out (TIMEOUT) for each request that reached the
  master during it, without an exception or with the master's failure (the HTTP client's or the
  package's DriverException), raised once its work is done;
- the base driver, its master and the device are unregistered, nothing is left at the callback
  listener, no timer of the master runs, no listener thread is left and the listener's port is
  free;
- once the master answers again, a new base driver is made at once and reads it.

An event-check timer whose thread takes a moment to end once cancelled (a busy machine): the
close waits for it.

The fake masters serve port 80 of 127.0.30.x in a network namespace of the test's own
(`ipBench`); the base driver's HTTP time-out is 2 s."""
import contextlib
import threading
import time

import pytest
import urllib3

import kestrix.base._Corvane as V
import kestrix.base.Tarvosk as Tarvosk
from support.device_description import DeviceDescription
from support.ifm_listeners import listener_threads, port_free, registered, timers

TIMEOUT = 2.0
REG = V.IoddBaseDriver.commonDrivers


def silent(peer):
    peer.answer_late(None)


def late(peer):
    peer.answer_late(10.0)


def refusing(peer):
    peer.status = 500


def closing(peer):
    peer.script(*["close"] * 1000)


# How the master answers from the close on.
ANSWERS = {"silent": silent, "10 s late": late, "HTTP 500": refusing, "connection closed": closing}


def answers_again(peer):
    peer.answer_late(0)
    peer.status = 200
    peer.http.faults.clear()




def close_again(base):
    """A close that left the base driver registered is tried once more, for the tests after."""
    if REG.checkBaseDriverActive(type(base)) and REG.getBaseDriver(type(base)) is base:
        with contextlib.suppress(Exception):
            base.close()


class SlowEnd(threading.Event):
    """A busy machine: a cancelled event-check timer's thread takes 0.3 s more to end."""

    def wait(self, timeout=None):
        cancelled = super().wait(timeout)
        if cancelled and threading.current_thread().name.startswith("EventTimer"):
            time.sleep(0.3)
        return cancelled


# (how the master answers from the close on, whether the event-check timer's thread is slow to end)
CASES = [(answer, False) for answer in ANSWERS] + [("silent", True)]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("answer, slow_end", CASES, ids=[a + (" slow end" if slow else "") for a, slow in CASES])
def test_a_close_whose_master_does_not_answer_leaves_nothing(ipBench, request, monkeypatch, answer, slow_end):
    base = ipBench.base
    if slow_end:
        monkeypatch.setattr(threading, "Event", SlowEnd)  # for the timer that the master starts
    m = ipBench.master(options={"eventCheckPeriod": 0.1})
    monkeypatch.undo()
    V.IfmIp(m, 0, DeviceDescription()).connect()
    m.streamProcessDataStart(1, sampleTimeMs=100)
    listener = (m._netip, m._netport)
    running = timers()
    assert running and listener_threads()
    ANSWERS[answer](m.peer)
    before = len(m.peer.http.requests)
    began = time.monotonic()
    try:
        base.close()
        closed = "ok"
    except Exception as e:  # the master's failure, raised once the work is done
        closed = e
    finally:
        took = time.monotonic() - began
        answers_again(m.peer)
        request.addfinalizer(lambda: close_again(base))
    sent = len(m.peer.http.requests) - before
    assert closed == "ok" or isinstance(closed, (urllib3.exceptions.HTTPError, Tarvosk.DriverException)), closed
    assert took < TIMEOUT * (sent + 1) + 2.0, (took, sent)
    assert not REG.checkBaseDriverActive(type(base)), "the base driver is still registered"
    assert m.address not in REG.getActiveMasterAddresses() and not REG.checkMasterDriver(m.address)
    assert registered(base, m.address) == {} and base._eventListenerThreads == {}
    assert not [t.name for t in running if t.is_alive()], "a timer of the master runs"
    assert listener_threads() == []
    assert port_free(listener), "the listener's port %s:%s is still held" % tuple(listener)
    again = V.IfmIpBaseDriver(None, {"eventListenerPort": ipBench.listenPort, "timeout": TIMEOUT})
    try:
        m2 = again.getMaster(m.peer.host, {"ifm-IP": {"eventCheckPeriod": 0}}, True)
        m2.readProcessData(0, None)
    finally:
        again.close()
