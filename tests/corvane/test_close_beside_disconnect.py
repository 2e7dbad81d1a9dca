"""A close of a base driver beside another thread's device disconnect on a silent master takes
about one time-out.

A master of each family with a wire (FAMILIES), its drivers' time-outs TIMEOUT s, event checks on,
a device connected and a stream on its port; the master stops answering (unplugged); a worker thread
disconnects the device (`dev.disconnect()`, its stream stop and its clean-up wait on the master)
and, CLOSE_AFTER into it, the base driver is closed (a service stopping while a worker takes
its device down):

- "main thread": the main thread calls `base.close()`;
- "SIGTERM handler": a handler of SIGTERM calls it, the signal coming while the main thread is
  between two calls of the package.

The close waits for the worker's disconnect no longer than for the exchange it has in progress,
which it ends as it ends any other thread's exchange with a master that does not answer; it
then sends that master nothing more. In every row:

- the close returns within RETURNS_WITHIN; it raises nothing, or the master's failure (the
  package's DriverException, the HTTP client's error) once its work is done; the worker's
  disconnect returns too (done, or with the package's DriverException or the HTTP client's error);
- no thread of the package (a timer, a stream, an event check, a callback listener) runs a
  moment (GONE_WITHIN) after the close returned;
- the base driver and its master are unregistered as the close returns; once the master answers
  again, a new base driver of the family is made at once and reads it.

Each row runs TRIES tries. The fakes and the masters' set-ups are the exit tests'
(`support/exit_script.py`), run in this process, and so are the silent master's and the
threads' helpers that the silent-master close table uses."""
import signal
import threading
import time

import pytest
import urllib3

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.exit_script import go_silent, outcome_of as outcome, package_threads
from support.device_description import DeviceDescription
from support.ifm_listeners import port_free

TIMEOUT = 2           # the drivers' time-outs
CHECK = 0.1           # the event-check period
SAMPLE_MS = 100       # the stream's sample time
CLOSE_AFTER = 0.3     # the close comes this long into the worker's disconnect
RETURNS_WITHIN = 2.7  # the close returns this soon: one time-out and a margin
GONE_WITHIN = 1.0
TRIES = 3             # tries of each row (the moment each thread has reached varies)
WORKER_ENDS = 10.0    # the worker's disconnect has returned this soon after the close
REG = C.IoddBaseDriver.commonDrivers


def main_thread_close(base):
    """The main thread closes the base driver: the close's outcome and time."""
    began = time.monotonic()
    return outcome(base.close), time.monotonic() - began


def handler_close(base):
    """A SIGTERM handler of the main thread closes the base driver, the signal sent to the main
    thread between two of its calls of the package: the handler's close's outcome and time."""
    in_handler = []

    def handler(signum, frame):
        began = time.monotonic()
        in_handler.append((outcome(base.close), time.monotonic() - began))
    previous = signal.signal(signal.SIGTERM, handler)
    blocked = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    try:
        signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)
        deadline = time.monotonic() + 60
        while not in_handler and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        signal.signal(signal.SIGTERM, previous)
    assert len(in_handler) == 1, "the handler did not run"
    return in_handler[0]


CLOSES = {"main thread": main_thread_close, "SIGTERM handler": handler_close}

# Every family with a wire. TMG-IP's and Balluff's fakes go on streaming when they stop
# answering: the worker's stream stop meets samples one time-out after its stop telegram, which
# it sends no more once the close began. REST's stream tick reads by a request of its own, its
# time-out raised by the device's connect beyond TIMEOUT: the close ends it after its grace.
FAMILIES = ["turck", "iq2-ip", "ifm-ip", "tmg-usb", "ifm-usb", "iq2-usb", "tmg-ip", "balluff", "rest"]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("close", list(CLOSES))
@pytest.mark.parametrize("name", FAMILIES)
def test_a_close_beside_a_device_disconnect_on_a_silent_master_takes_one_time_out(  # noqa: F811
        api, monkeypatch, loopback_only, name, close):
    with ES.in_process_fake(name, monkeypatch) as fake, ES.made(name, monkeypatch, fake, TIMEOUT, CHECK) as make:
        threads_before = package_threads(set())
        base, m, port = make()
        for n in range(TRIES):
            where = "try %d: " % n
            dev = getattr(C, ES.DEVICES[name])(m, port, DeviceDescription())
            dev.connect()
            m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS)
            assert package_threads(threads_before), where + "no timer of the master runs"
            answer_again = go_silent(name, fake)
            disconnected = []
            worker = threading.Thread(target=lambda: disconnected.append(outcome(dev.disconnect)), name="worker")
            worker.start()
            try:
                time.sleep(CLOSE_AFTER)
                closed, took = CLOSES[close](base)
                returned = time.monotonic()
                registered = REG.checkBaseDriverActive(type(base)), m.address in REG.getActiveMasterAddresses()
                left = package_threads(threads_before)
                while left and time.monotonic() < returned + GONE_WITHIN:
                    time.sleep(0.02)
                    left = package_threads(threads_before)
            finally:
                worker.join(WORKER_ENDS)
                answer_again()
            assert not worker.is_alive(), where + "the worker's disconnect did not return"
            assert took < RETURNS_WITHIN, where + "the close took %.1f s (%s)" % (took, closed)
            # Nothing raised, or the master's failure once the work is done.
            assert closed == "ok" or isinstance(closed, (Tarvosk.DriverException, urllib3.exceptions.HTTPError)), \
                where + repr(closed)
            assert disconnected[0] == "ok" or isinstance(disconnected[0], (Tarvosk.DriverException,
                                                                           urllib3.exceptions.HTTPError)), \
                where + repr(disconnected)
            assert not [t.name for t in left], where + "threads of the package run %.1f s after the close" % GONE_WITHIN
            assert registered == (False, False), where + "the base driver, the master registered: %s" % (registered,)
            if name == "ifm-ip":
                assert port_free((m._netip, m._netport)), where + "the listener's port is still held"
            base, m, port = make()  # at once: not refused as "already active"
            m.readProcessData(port, None)
