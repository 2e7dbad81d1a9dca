"""A close of a base driver whose master went silent takes about one time-out for that master.

A master of each family with a wire, its drivers' time-outs TIMEOUT s, event checks on, a
device connected on each of its first PORTS ports and a stream on one of them; the master
stops answering (unplugged) and, a moment later (the stream's and the event check's ticks
wait on it then), the main thread closes the base driver. In every row:

- the close returns within one time-out and a margin (RETURNS_WITHIN): the close's first
  request that the master leaves unanswered is the last thing it sends to that master, the
  rest of its clean-up is local; it raises nothing, or the master's failure (the package's
  DriverException, the HTTP client's error) once its work is done;
- the exchanges that the package's timers had in progress with the master end with the close:
  no thread of the package (a timer, a stream, an event check, a callback listener) runs a
  moment (GONE_WITHIN) after the close returned;
- the base driver and its master are unregistered; once the master answers again, a new base
  driver of the family is made at once and reads it.

The fakes and the masters' set-ups are the exit tests' (`support/exit_script.py`), run in this
process."""
import time

import pytest
import urllib3

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.exit_script import go_silent, package_threads
from support.device_description import DeviceDescription
from support.ifm_listeners import port_free

TIMEOUT = 2          # the drivers' time-outs
PORTS = 4            # devices connected, one a port (as far as the master has ports)
CHECK = 0.1          # the event-check period
SAMPLE_MS = 100      # the stream's sample time
TICKS_WAIT = 0.5     # the close comes this long after the master went silent
RETURNS_WITHIN = TIMEOUT + 2.5
GONE_WITHIN = 1.0
REG = C.IoddBaseDriver.commonDrivers


def set_up(name, make):
    """A base driver and master of the family, a device on each of its first PORTS ports and a
    stream on the first: (base driver, master, first port)."""
    base, m, first = make()
    for port in list(m._getPorts())[:PORTS]:
        getattr(C, ES.DEVICES[name])(m, port, DeviceDescription()).connect()
    m.streamProcessDataStart(first, sampleTimeMs=SAMPLE_MS)
    return base, m, first


def closed_leaving_no_thread(base, threads_before, answer_again):
    """Closes `base`: (its outcome, "ok" or the master's failure, and its time), once no thread
    of the package started since `threads_before` runs, GONE_WITHIN after it at most (fails the
    test otherwise); the master answers again before this returns."""
    began = time.monotonic()
    try:
        base.close()
        closed = "ok"
    except (Tarvosk.DriverException, urllib3.exceptions.HTTPError) as e:  # the master's failure
        closed = e
    took = time.monotonic() - began
    returned = time.monotonic()
    left = package_threads(threads_before)
    while left and time.monotonic() < returned + GONE_WITHIN:
        time.sleep(0.02)
        left = package_threads(threads_before)
    answer_again()
    assert not [t.name for t in left], "threads of the package run %.1f s after the close" % GONE_WITHIN
    return closed, took


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", list(ES.FAMILY_FAKES))
def test_a_close_of_a_silent_master_takes_one_time_out_and_leaves_nothing(api, monkeypatch, loopback_only,  # noqa: F811
                                                                           name):
    with ES.in_process_fake(name, monkeypatch) as fake, ES.made(name, monkeypatch, fake, TIMEOUT, CHECK) as make:
        threads_before = package_threads(set())
        base, m, first = set_up(name, make)
        assert package_threads(threads_before), "no timer of the master runs"
        answer_again = go_silent(name, fake)
        time.sleep(TICKS_WAIT)
        closed, took = closed_leaving_no_thread(base, threads_before, answer_again)
        assert took < RETURNS_WITHIN, "the close took %.1f s (%s)" % (took, closed)
        assert not REG.checkBaseDriverActive(type(base)), "the base driver is still registered"
        assert m.address not in REG.getActiveMasterAddresses(), "the master is still active"
        if name == "ifm-ip":
            assert port_free((m._netip, m._netport)), "the listener's port is still held"
        base, m, port = make()  # at once: not refused as "already active"
        m.readProcessData(port, None)


AFTER_READ_WITHIN = TIMEOUT + 0.7  # a close of a silent master after a read of it timed out
READ_THEN_CLOSE = 0.2  # the script's pause between the failed read and the close (the ticks take the master)
DEFAULT_ATTEMPTS = "tmg-usb-default-attempts"  # TMG-USB with its default receive attempts (three)
# The rows that hold the close to AFTER_READ_WITHIN; the others to RETURNS_WITHIN.
HELD_TO_ONE = {"turck", "iq2-ip", "iq2-usb", "tmg-usb", DEFAULT_ATTEMPTS}
SILENT_CASES = [(name, read) for name in [*ES.FAMILY_FAKES, DEFAULT_ATTEMPTS] for read in (True, False)]


def family_of(row, monkeypatch):
    """The family of a row, its master's set-up put as the row says."""
    if row != DEFAULT_ATTEMPTS:
        return row
    monkeypatch.setitem(ES.MASTERS, "tmg-usb", ES.MASTERS["tmg-usb"].replace('"receiveRetries": 0, ', ""))
    return "tmg-usb"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("row, read_first", SILENT_CASES)
def test_a_close_after_a_read_that_timed_out_takes_one_time_out(api, monkeypatch, loopback_only,  # noqa: F811
                                                                 row, read_first):
    """The master stops answering; the script's read of it fails at its time-out (caught, as a
    polling loop does), or it reads nothing; then the close. The reply still owed to that read,
    the receive attempts of the close's own exchange and the timers' exchanges in progress all
    fall within one time-out from the close's start: the master that left its last exchange
    unanswered is given one attempt at most. Afterwards, as above."""
    name = family_of(row, monkeypatch)
    with ES.in_process_fake(name, monkeypatch) as fake, ES.made(name, monkeypatch, fake, TIMEOUT, CHECK) as make:
        threads_before = package_threads(set())
        base, m, first = set_up(name, make)
        answer_again = go_silent(name, fake)
        if read_first:
            read_began = time.monotonic()
            with pytest.raises((Tarvosk.DriverException, urllib3.exceptions.HTTPError, OSError)):
                m.readProcessData(first, None)
            assert time.monotonic() - read_began >= TIMEOUT * 0.9, "the read did not wait for its time-out"
            time.sleep(READ_THEN_CLOSE)
        else:
            time.sleep(TICKS_WAIT)
        closed, took = closed_leaving_no_thread(base, threads_before, answer_again)
        bound = AFTER_READ_WITHIN if row in HELD_TO_ONE else RETURNS_WITHIN
        assert took < bound, "the close took %.2f s (%s)" % (took, closed)
        assert not REG.checkBaseDriverActive(type(base)), "the base driver is still registered"
        assert m.address not in REG.getActiveMasterAddresses(), "the master is still active"
        base, m, port = make()  # at once: not refused as "already active"
        m.readProcessData(port, None)
