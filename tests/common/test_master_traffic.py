"""What each family's master receives in ordinary work, compared with a transcript kept in
the repository.

Each row runs one ordinary sequence (discover; connect, parameters and process data; an event
check; a stream; a device; the disconnects and closes) against the family's fake master (the
fakes and master set-ups of the exit tests, `support/exit_script.py`) and writes
what the master received as text, one line per request or telegram (hex for binary, method,
path and body for HTTP), with the step that sent it as a `## step` line before its requests.
Fields that change from run to run (sequence numbers, connection ids, the callback port,
time stamps) are masked. The text is compared with `transcripts/<family>-<row>.txt`; a
change of traffic fails with a diff until the transcript is recorded again on purpose:

    KX_RECORD_TRANSCRIPTS=1 .venv/bin/python -P -m pytest tests/common/test_master_traffic.py

Each step is waited for until its traffic is complete, so the order is that of the calls.
Periodic traffic (event-check ticks, stream ticks) races with the calls around it by
nature: the step that lets it run keeps each distinct line once, in order of first
arrival, and the next step leaves out lines that the periodic step already showed (a tick
that came late). A master with two servers (Balluff's web server, a discovery responder)
has each server's lines of a step in turn, since the order between them is not the calls'.
Each line after `= ` is a call's outcome. A close from the main thread or from a
RepeatTimer's function runs while another thread's read is held by the master: the
transcript also says whether that read got its answer ("= reader: ok") or failed, which is
what a close that cuts instead of waiting changes.
"""
import contextlib
import difflib
import os
import re
import threading
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.comports import patch_comports
from support.device_description import DeviceDescription

HERE = os.path.dirname(os.path.abspath(__file__))
TRANSCRIPTS = os.path.join(HERE, "transcripts")
RECORD = os.environ.get("KX_RECORD_TRANSCRIPTS", "") not in ("", "0")

LONG = 30            # the drivers' time-outs
CHECK = 1.0          # the event-check period of the event row (some families take no shorter one)
STREAM_MS = 100      # the stream's sample time
QUIET = 0.12         # traffic that has not grown for this long is complete
HELD = 2.2           # the master holds the reader's request back this long in the rows that close beside a read
WAIT = 15.0          # the longest a step's traffic may take to come


# ---- each family: its fake, its master, what the master received ------------------------------

def _hexline(data):
    return bytes(data).hex(" ")


def _http_line(method, path, body):
    body = body.decode("utf-8", "replace") if isinstance(body, (bytes, bytearray)) else (body or "")
    return ("%s %s %s" % (method, path, body)).rstrip()


class Family:
    """`fake()` makes the fake (exit_script's fakes, as the exit tests use them), `netns`
    whether it runs in a network namespace of the test's own, `setup` the lines that make
    `base` and `m` (exit_script's MASTERS), `device` the device driver class, `lines(fake)`
    what the master received so far, as text, `hold(fake)` makes the master hold its next
    answer back HELD seconds, `masks` (pattern, replacement) for volatile fields."""

    def __init__(self, name, fake, netns, device, lines, hold, masks=(), cut_races=False):
        self.name, self.fake, self.netns, self.device, self.lines, self.hold, self.masks = \
            name, fake, netns, device, lines, hold, masks
        self.cut_races = cut_races


def _tmg_lines(fake):
    with fake.peer._lock:
        return [_hexline(r) for r in fake.peer.requests]


def _balluff_lines(fake):
    """The TMG telegrams, and the web server's requests as a second record."""
    web = ["web " + _http_line(r[0], r[1], r[2] if len(r) > 2 else "") for r in list(fake.web.requests)]
    return _tmg_lines(fake), web


def _rest_lines(fake):
    out = []
    for r in fake.peer.requests():
        path = r.path + ("?" + r.query if r.query else "")
        out.append(_http_line(r.method, path, r.body))
    return out


def _ifm_ip_lines(fake):
    return [_http_line(r.method, r.path, r.body) for r in list(fake.peer.http.requests)]


def _turck_lines(fake):
    out = []
    for r in list(fake.peer.log):
        out.append("%02x %s port=%d %s" % (r.reqid, r.gom.hex(" "), r.port, r.data.hex(" ")))
    return out


def _iq2_lines(model):
    return ["%02x %02x %s" % (ch, cmd, data.hex(" ")) for ch, cmd, data in list(model.log)]


def _tmg_hold(fake):
    fake.peer.rule(None, "delay", HELD, times=1)


def _script_hold(fake):
    fake.peer.script(("delay", HELD))


def _rest_hold(fake):
    fake.peer.peer.script(("delay", HELD))


def _serial_hold(fake, attribute):
    """A USB fake whose delay is a setting: held for the next request only (set back once
    that request has come)."""
    peer = fake.peer
    count = len(peer.requests if hasattr(peer, "requests") else peer.frames)
    setattr(peer, attribute, HELD)

    def back():
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            now = len(peer.requests if hasattr(peer, "requests") else peer.frames)
            if now > count:
                time.sleep(0.05)  # the peer has taken the setting for it
                setattr(peer, attribute, 0)
                return
            time.sleep(0.005)
    threading.Thread(target=back, name="transcript hold", daemon=True).start()


def _iq2_usb_hold(fake):
    peer = fake.peer
    count = len(peer.model.log)
    peer.lateBy = HELD

    def back():
        end = time.monotonic() + WAIT
        while time.monotonic() < end and len(peer.model.log) <= count:
            time.sleep(0.005)
        time.sleep(0.05)
        peer.lateBy = 0.0
    threading.Thread(target=back, name="transcript hold", daemon=True).start()


FAMILIES = {f.name: f for f in (
    Family("tmg-ip", lambda: ES.tmg_ip_fake(ES.SILENT), True, "TmgIp", _tmg_lines, _tmg_hold),
    Family("balluff", lambda: ES.balluff_fake(ES.SILENT), True, "TmgIp", _balluff_lines, _tmg_hold,
           masks=((r"(sid|session|token)=[0-9A-Za-z]+", r"\1=*"),)),
    Family("tmg-usb", lambda: ES.tmg_usb_fake(ES.SILENT), False, "TmgUsbSerial",
           lambda f: [_hexline(r) for r in list(f.peer.requests)], lambda f: _serial_hold(f, "delay")),
    Family("rest", ES.rest_fake, False, "RestIp", _rest_lines, _rest_hold,
           masks=((r'"(timestamp|time)":\s*"[^"]*"', r'"\1": "*"'),)),
    Family("ifm-ip", ES.ifm_ip_fake, True, "IfmIp", _ifm_ip_lines, _script_hold,
           masks=((r'"cid":\s*-?\d+', '"cid":*'), (r"(http://[0-9.]+):\d+", r"\1:*"))),
    Family("ifm-usb", lambda: ES.ifm_usb_fake(ES.SILENT), False, "IfmUsbSerial",
           lambda f: [bytes(r).decode("latin-1").encode("unicode_escape").decode() for r in list(f.peer.frames)],
           lambda f: _serial_hold(f, "delay")),
    # A close beside a held read ends the read's connection under it at a moment that varies
    # (the read fails, or gets its answer and sends its next request): not recorded.
    Family("turck", ES.turck_fake, True, "TurckIp", _turck_lines, _script_hold, cut_races=True),
    Family("iq2-ip", lambda: ES.iq2_ip_fake(ES.SILENT), False, "Iq2Ip", lambda f: _iq2_lines(f.peer.model),
           _script_hold, masks=((r"127\.0\.50\.\d+", "127.0.50.*"),)),
    Family("iq2-usb", lambda: ES.iq2_usb_fake(ES.SILENT), False, "Iq2UsbSerial", lambda f: _iq2_lines(f.peer.model),
           _iq2_usb_hold),
)}


# ---- the run of one row --------------------------------------------------------------------------

class Recorder:
    """Runs a row's steps against a fake and writes what the master received per step.
    A family's `lines(fake)` is one record or a tuple of records (a master with two
    servers): a step writes the new lines of each record in turn."""

    def __init__(self, family, fake, monkeypatch):
        self.family, self.fake, self.monkeypatch = family, fake, monkeypatch
        self.out = []
        self.periodic = set()  # lines of the last periodic step
        self.base = self.m = self.dev = None
        self.responder = None  # the record of a discovery responder of the master's
        self.seen = [len(lines) for lines in self.records()]  # lines of each record already written

    def records(self):
        got = self.family.lines(self.fake)
        got = list(got) if isinstance(got, tuple) else [got]
        return got + ([self.responder()] if self.responder is not None else [])

    def traffic(self):
        return [line for lines in self.records() for line in lines]

    def settle(self, at_least=0, limit=WAIT):
        """The master's records once they have not grown for QUIET seconds and hold at
        least `at_least` new lines (or `limit` seconds have passed)."""
        end = time.monotonic() + limit
        records = self.records()
        since = time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.02)
            now = self.records()
            if [len(x) for x in now] != [len(x) for x in records]:
                records, since = now, time.monotonic()
            elif (sum(len(x) - n for x, n in zip(records, self.seen)) >= at_least
                  and time.monotonic() - since >= QUIET):
                break
        return records

    def step(self, name, call=None, periodic=False, at_least=0, limit=WAIT, note=True):
        """Runs `call`, waits for its traffic and writes it under `## name`, with the call's
        outcome."""
        outcome = None
        if call is not None:
            outcome = _outcome(call)
        records = self.settle(at_least, limit)
        new = [line for lines, n in zip(records, self.seen) for line in lines[n:]]
        self.seen = [len(lines) for lines in records]
        if periodic:
            unique = []
            for line in new:
                if line not in unique:
                    unique.append(line)
            new, self.periodic = unique, set(unique)
        else:
            new, self.periodic = [line for line in new if line not in self.periodic], set()
        self.out.append("## " + name)
        self.out.extend(self.mask(line) for line in new)
        if outcome is not None and note:
            self.note(outcome)

    def note(self, text):
        self.out.append(self.mask("= " + text))

    def mask(self, line):
        for pattern, replacement in self.family.masks:
            line = re.sub(pattern, replacement, line)
        return line

    # -- the parts of the rows --

    def connect(self, check=0):
        ns = self.namespace()

        def run():
            exec(ES.MASTERS[self.family.name] % {"check": check, "long": LONG}, ns)
            self.base, self.m = ns["base"], ns["m"]
        self.step("connect", run)

    def make_base(self):
        """The base driver alone: the lines of the master's set-up before its master."""
        lines = ES.MASTERS[self.family.name] % {"check": 0, "long": LONG}
        head = lines[:lines.index("\nm = ")]
        ns = self.namespace()
        exec(head, ns)
        self.base = ns["base"]

    def namespace(self):
        return {"C": C, "Tarvosk": Tarvosk, "ARGS": self.fake.args,
                "comports": lambda *records: _comports(self.monkeypatch, records)}

    def device(self):
        cls = getattr(C, self.family.device)
        self.dev = cls(self.m, 0, DeviceDescription())
        self.step("device connect", self.dev.connect)


def _outcome(call):
    """How a call ended, for the transcript: "ok", or the name of its error's type (a
    DriverException's text names the way it failed)."""
    try:
        call()
        return "ok"
    except Tarvosk.DriverException as e:
        return "DriverException: %s" % re.sub(r"/dev/pts/\d+", "/dev/pts/*", str(e))
    except Exception as e:  # noqa: BLE001 - written into the transcript
        return type(e).__name__


def _comports(monkeypatch, records):
    patch_comports(monkeypatch, records)


def _close_in_thread(r):
    t = threading.Thread(target=r.base.close, name="transcript close")
    t.start()
    t.join(WAIT)
    assert not t.is_alive()


def _close_beside_read(r, timer):
    """The base driver is closed (by a RepeatTimer's function with `timer`, else by the
    main thread) while another thread's read is held by the master; the read's outcome goes
    into the transcript."""
    outcome = {}

    def read():
        # Where the close ends the read's connection under it (the UDP and Turck masters), the
        # read fails with whatever the cut connection gives first: only "failed" is kept.
        try:
            r.m.read(0, 0)
            outcome["reader"] = "ok"
        except Exception:  # noqa: BLE001 - written into the transcript
            outcome["reader"] = "failed"

    before = len(r.traffic())
    r.family.hold(r.fake)
    reader = threading.Thread(target=read, name="transcript reader")
    reader.start()
    end = time.monotonic() + WAIT
    while len(r.traffic()) <= before and time.monotonic() < end:
        time.sleep(0.005)
    r.step("read held by the master (another thread)")
    if not timer:
        closed = _outcome(r.base.close)
        reader.join(WAIT)
        assert not reader.is_alive()
        _closed_beside_read(r, "base.close()", outcome, closed)
        return
    closed = threading.Event()

    def tick():
        timer.cancel()
        if not closed.is_set():
            closed.set()
            r.base.close()
            done.set()
    done = threading.Event()
    timer = Tarvosk.RepeatTimer("transcript close", 0.05, tick)
    timer.start()
    assert done.wait(WAIT)
    timer.join(WAIT)
    reader.join(WAIT)
    assert not reader.is_alive()
    _closed_beside_read(r, "base.close() from a RepeatTimer's function", outcome)


def _closed_beside_read(r, name, outcome, closed=None):
    """Writes what the close beside the read sent (and how the close ended, when given) and
    how the read ended."""
    r.step(name)
    if r.family.cut_races:
        r.out[r.out.index("## " + name) + 1:] = ["(the close cuts the read at a moment that varies: not recorded)"]
        return
    if closed is not None:
        r.note(closed)
    r.note("reader: %s" % outcome.get("reader"))


@contextlib.contextmanager
def _turck_responder(fake):
    from peers.turck.discovery import FakeTurckDiscovery

    host = fake.args["host"]
    with FakeTurckDiscovery(host, {host: (TURCK_MAC, "M", "S")}) as disc:
        yield lambda: ["udp " + _hexline(request[0]) for request in list(disc.requests)]


TURCK_MAC = "00:07:46:1a:2b:3c"


@contextlib.contextmanager
def _iq2_responder(fake):
    from peers.iq2.discovery import REQUEST, Iq2Responder

    with Iq2Responder(fake.args["host"]) as disc:
        yield lambda: ["udp " + _hexline(REQUEST)] * disc.requests


RESPONDERS = {"turck": _turck_responder, "iq2-ip": _iq2_responder}
# Families whose discovery meets a second copy of the suite on the loopback range (a
# responder that hears another driver's search, a search that another copy's master
# answers): their discover row runs in a network namespace of its own.
DISCOVER_APART = ("rest", "iq2-ip")


def _discover(r):
    """A discovery of the master at its address (its device for USB; Turck and IQ2 masters
    answer it with a responder of their own), then the close."""
    with contextlib.ExitStack() as stack:
        if r.family.name in RESPONDERS:
            lines = stack.enter_context(RESPONDERS[r.family.name](r.fake))
            r.responder = lines
            r.seen.append(0)
        r.make_base()
        args = r.fake.args
        where = args.get("device") or args.get("target") or args["host"]
        extra = (None, {"mac": TURCK_MAC}) if r.family.name == "turck" else ()  # a directed search names the MAC
        found = []
        r.step("discover", lambda: found.append(r.base.discover(where, *extra)))
        r.note("found: %d" % len(_as_list(found[0])) if found else "found: -")
        r.step("base.close()", r.base.close)


def _as_list(found):
    if found is None:
        return []
    return list(found) if isinstance(found, (list, tuple)) else [found]


def _events(r):
    """The first tick of the event check comes a period after the connect: its traffic
    (if the family polls) is taken, and the master disconnected long before the next."""
    r.connect(check=CHECK)
    r.step("event check: the first tick", periodic=True, at_least=1, limit=CHECK * 1.6)
    r.step("disconnect()", r.m.disconnect)


def _stream(r):
    r.connect()
    # A family without a stream of the master's own samples by reads of its own, which go on
    # until the stop: the start and its ticks are one periodic step.
    r.step("stream start and its ticks", lambda: r.m.streamProcessDataStart(0, sampleTimeMs=STREAM_MS),
           periodic=True, limit=STREAM_MS * 5 / 1000.0)
    r.step("stream stop", r.m.streamProcessDataStop)
    r.step("disconnect()", r.m.disconnect)


def _operations(r):
    r.connect()
    r.step("read 0x10", lambda: r.m.read(0, 0x10))
    r.step("write 0x18", lambda: r.m.write(0, 0x18, 0, b"\x05", None))
    r.step("read process data", lambda: r.m.readProcessData(0, None))
    r.step("write process data", lambda: r.m.writeProcessData(0, b"\x01", None))
    r.step("disconnect()", r.m.disconnect)


def _device(r):
    r.connect()
    r.device()
    r.step("device disconnect", r.dev.disconnect)
    r.step("disconnect()", r.m.disconnect)


def _device_left(r):
    """A plain disconnect() while a device is connected, then the close."""
    r.connect()
    r.device()
    r.step("disconnect() with the device connected", r.m.disconnect)
    r.step("base.close()", r.base.close)


def _force(r):
    r.connect()
    r.device()
    r.step("disconnect(force=True)", lambda: r.m.disconnect(None, True))


def _close_main(r):
    r.connect()
    r.device()
    r.step("base.close()", r.base.close)


def _close_thread(r):
    r.connect()
    r.device()
    r.step("base.close() from another thread", lambda: _close_in_thread(r))


def _close_timer(r):
    r.connect()
    r.device()
    _close_beside_read(r, timer=True)


def _close_read(r):
    r.connect()
    r.device()
    _close_beside_read(r, timer=False)


ROWS = {
    "discover": _discover,
    "operations": _operations,
    "events": _events,
    "stream": _stream,
    "device": _device,
    "device-left": _device_left,
    "force": _force,
    "close-main": _close_main,
    "close-thread": _close_thread,
    "close-timer": _close_timer,
    "close-read": _close_read,
}


@pytest.fixture
def statistics():
    old = C.IoddBaseDriver.globalStat
    C.IoddBaseDriver.globalStat = Tarvosk.Statistics(C.driverlist)
    yield
    C.IoddBaseDriver.globalStat = old


def _compare(name, text):
    path = os.path.join(TRANSCRIPTS, name + ".txt")
    if RECORD:
        os.makedirs(TRANSCRIPTS, exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return
    if not os.path.exists(path):
        pytest.fail("no transcript %s; record it with KX_RECORD_TRANSCRIPTS=1" % path)
    with open(path) as f:
        kept = f.read()
    if kept != text:
        diff = "".join(difflib.unified_diff(kept.splitlines(True), text.splitlines(True),
                                            "kept " + name, "now " + name))
        pytest.fail("what the master received changed (record again with KX_RECORD_TRANSCRIPTS=1 "
                    "if that is meant):\n" + diff, pytrace=False)


@pytest.mark.parametrize("row", list(ROWS))
@pytest.mark.parametrize("family", list(FAMILIES))
def test_master_traffic(family, row, api, statistics, monkeypatch, loopback_only):  # noqa: F811
    fam = FAMILIES[family]
    # A connect reads the vendor table into the class: the tests after this one expect it unread.
    monkeypatch.setattr(C.IoddMasterDriver, "_vendors", C.IoddMasterDriver._vendors)
    monkeypatch.setattr(C.IoddMasterDriver, "_vendorsVersion", C.IoddMasterDriver._vendorsVersion)
    with contextlib.ExitStack() as stack:
        if fam.netns or (row == "discover" and family in DISCOVER_APART):
            stack.enter_context(ES.namespace())
        fake = stack.enter_context(fam.fake())
        r = Recorder(fam, fake, monkeypatch)
        try:
            ROWS[row](r)
        finally:
            if r.base is not None:
                with contextlib.suppress(Exception):
                    r.base.close()
    _compare("%s-%s" % (family, row), "\n".join(r.out) + "\n")
