"""Every call on a socket master gets its own reply, and a signal handler's exception leaves
the call as itself: TMG-IP and Balluff (TMG telegrams over the base driver's shared UDP
socket), Turck and IQ2-IP (each master's own TCP connection).

An exchange that ends without its reply (a SIGALRM handler raised TimeoutError or
KeyboardInterrupt while the master had not answered yet, or the exchange timed out) leaves
the socket owing that reply; the master's late reply then arrives during the next call. The
next calls (another index, another port, process data) still return their own values.

Each case runs a script in a child interpreter against a fake master of the family served
by the test process. The script first takes the values of the next calls and counts the
exchanges of the operation (a read, an ISDU write, a data-storage download and upload, multi
data); then, for each of its first exchanges, the fake answers that exchange LATE seconds
late and sends SIGALRM to the script INTO seconds after the request came. The operation
ends with the handler's exception, at once (not after the master's delay; a TimeoutError of
the handler is no time-out of the socket), with no request sent after the interrupted one
(nothing sent again because of it); then the next calls return the values they returned
before. A plain time-out (a short time-out, a master a little later than it) is followed by
the next calls likewise.

A base driver closed by another thread beside a reader: the reader's calls fail only with
the family's DriverException, never with a raw OSError ("Bad file descriptor").
"""
import contextlib
import json
import os
import signal
import threading
import time

import pytest

from support.exit_script import OUTCOME, PRELUDE, SETUP_LIMIT, namespace, run_all, script_run, selected

# Its time bounds (fractions of a second around a late reply or a signal) need a machine
# that is not full of other tests: it runs in the serial pass of scripts/test.sh.
pytestmark = pytest.mark.serial

LATE = 2.0         # the late exchange's reply comes this late
INTO = 0.15        # SIGALRM reaches the script this long after the late request came
PROMPT = 1.2       # the interrupted operation has ended this soon (well before LATE)
TIMEOUT = 0.5      # the short time-out of the time-out cases
TIMEOUT_LATE = 0.8  # ... and how late the master answers then (TMG-IP: two sends of 0.5 s each, 1.2)
LONG = 10          # the time-out of the interruption cases
MAX_EXCHANGES = 3  # the first exchanges of an operation that are interrupted
CLOSE_ROUNDS = 12  # closes beside a reader
STEP_LIMIT = 30.0  # one step of a script on a busy machine
WORKERS = 6

INDEX_A, INDEX_B, INDEX_P = 0x10, 0x11, 0x12  # the interrupted read, the next read, the read on the other port
VALUE_A, VALUE_B, VALUE_P = b"value of A", b"value of B", b"port 1 value"

# ---- the masters ------------------------------------------------------------------------------

SETUP = {
    "tmg-ip": r'''
base = C.TmgIpBaseDriver(options={"timeout": %(timeout)s, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
m = C.TmgIpMasterDriver(base, ARGS["host"], {"timeout": %(timeout)s, "eventCheckPeriod": 0}, connect=True)
if %(short)s:
    base._sendRetries, base._recvRetries = 2, 1
''',
    "balluff": r'''
base = C.TmgIpBaseDriver(options={"timeout": %(timeout)s, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
m = base.getMaster(ARGS["host"], {"TMG-IP": {"timeout": %(timeout)s, "httpTimeout": 10, "eventCheckPeriod": 0}},
                   connect=True)
assert type(m) is C.BalluffMasterDriver, type(m)
if %(short)s:
    base._sendRetries, base._recvRetries = 2, 1
''',
    "turck": r'''
Tarvosk.CommonDriverManager.iodd._getIndexVar = lambda index: {"name": "index%%d" %% index}
base = C.TurckIpBaseDriver(options={"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}]})
m = base.getMaster(ARGS["host"], {"general": {"eventCheckPeriod": 0, "tcpTimeout": %(timeout)s}}, connect=True)
''',
    "iq2-ip": r'''
base = C.Iq2IpBaseDriver(options={"interfaces": ["127.0.50.1"], "netmask": "/8"})
m = base.getMaster(ARGS["host"], {"IQ2-IP": {"eventCheckPeriod": 0, "tcpTimeout": %(timeout)s,
                                            "checkDevSetPortRepeats": 0}}, connect=True)
''',
}

# The operations of a family, and the calls that follow an interrupted one (IQ2 masters have
# one port).
OPS = {
    "read": "def op():\n    return m.read(0, %d)\n" % INDEX_A,
    "ISDU write": "def op():\n    return m.write(0, 0x18, 0, b'tag', None)\n",
    "data storage": r'''
DS = (0x0456, 0x010203, 0x11223344, [(0x0010, 0), (0x0018, 0)], {0x0010: {0: bytes(range(40))},
                                                                 0x0018: {0: b"application tag"}}, 0)

def op():
    m.setDataStorage(0, *DS)
    return m.getDataStorage(0)
''',
    "multi data": r'''
F = C.MultiDataFunc

def op():
    prep, coll = m.prepareMultiData(F.READ_PROCESS_DATA, None, [0, 1])
    return m.readMultiData([(F.READ_PROCESS_DATA, prep, [0, 1])], coll)
''',
}

FAMILY_OPS = {
    "tmg-ip": ("read", "ISDU write", "data storage", "multi data"),
    "balluff": ("read", "ISDU write", "data storage"),
    "turck": ("read", "ISDU write", "multi data"),
    "iq2-ip": ("read", "ISDU write"),
}

CHECKS = r'''
CHECKS = [("other index", lambda: m.read(0, %d)), ("process data", lambda: m.readProcessData(0, None))]
if ARGS["ports"] > 1:
    CHECKS.append(("other port", lambda: m.read(1, %d)))
''' % (INDEX_B, INDEX_P)

BODY = r'''
import signal

def on_alarm(*args):
    raise TimeoutError("the script's time limit") if ARGS["kind"] == "TimeoutError" else KeyboardInterrupt()

signal.signal(signal.SIGALRM, on_alarm)

def ask(word, *info):
    say(word, json.dumps(info))
    return sys.stdin.readline().strip()

def ended(call):
    """The call's outcome, a request to stop included, and the seconds it took."""
    start = time.monotonic()
    try:
        got = {"ok": repr(call())}
    except BaseException as e:
        got = {"error": type(e).__name__, "text": str(e)}
    got["took"] = round(time.monotonic() - start, 2)
    return got

def values():
    return {name: {k: v for k, v in ended(call).items() if k != "took"} for name, call in CHECKS}

op()
expected = values()
start = int(ask("COUNT"))
op()
exchanges = int(ask("COUNT")) - start
say("EXPECTED", json.dumps([exchanges, expected]))
for k in range(1, min(exchanges, ARGS["most"]) + 1):
    ask("ARM", k)
    got = ended(op)
    ask("ENDED")
    say("REPORT", json.dumps([k, got, values()]))
say("END")
'''


class Late:
    """Wraps a fake's answer function: makes the k-th request from `arm` on `late` seconds
    late, and sends SIGALRM to `pid` `into` seconds after it came (when `into` is given);
    `every` delays each other request. `seen` counts the requests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.seen = 0
        self.target = None
        self.late = self.into = self.pid = None
        self.every = 0.0

    def arm(self, k, late, into=None, pid=None):
        with self.lock:
            self.target, self.late, self.into, self.pid = self.seen + k, late, into, pid

    def wrap(self, answer):
        def answered(request):
            with self.lock:
                self.seen += 1
                mine = self.seen == self.target
                late, into, pid = self.late, self.into, self.pid
            if mine:
                if into is not None:
                    self.stopped.wait(into)
                    with contextlib.suppress(OSError):
                        os.kill(pid, signal.SIGALRM)
                    self.stopped.wait(max(0.0, late - into))
                else:
                    self.stopped.wait(late)
            elif self.every:
                self.stopped.wait(self.every)
            return answer(request)
        return answered


@contextlib.contextmanager
def tmg_fake(family):
    import kestrix.base._Corvane as C
    from peers.tmg.balluff_web import BalluffWeb
    from peers.tmg.fake_master import FakeTmgMaster

    with contextlib.ExitStack() as stack:
        if family == "balluff":
            host = "127.0.11.1"
            fake = stack.enter_context(FakeTmgMaster(host, vendor_id=888, device_id=5328962,
                                                     mac="00:19:31:0A:B2:77", broadcast=False))
            stack.enter_context(BalluffWeb(host))
        else:
            fake = stack.enter_context(FakeTmgMaster("127.0.10.1"))
        for port in range(fake.ports):
            fake.params[(port, INDEX_A, 0)] = VALUE_A
            fake.params[(port, INDEX_B, 0)] = VALUE_B
        fake.params[(1, INDEX_P, 0)] = VALUE_P
        fake.ds_chunk_size = 8
        fake.ds_image[0] = C.TmgMasterDriver._genDataStorageData(
            0x0456, 0x010203, 0x11223344, [(0x0010, 0)], {0x0010: {0: bytes(range(40))}}, 0)
        late = Late()
        fake._answer = late.wrap(fake._answer)
        try:
            yield {"host": fake.host, "ports": fake.ports}, late
        finally:
            late.stopped.set()


@contextlib.contextmanager
def turck_fake(family):
    from peers.turck import FakeTurckMaster

    with FakeTurckMaster("127.0.40.2") as fake:
        for port, device in fake.devices.items():
            device.params.update({INDEX_A: VALUE_A, INDEX_B: VALUE_B})
        fake.devices[1].params[INDEX_P] = VALUE_P
        late = Late()
        fake.peer.handler = late.wrap(fake.peer.handler)
        try:
            yield {"host": fake.host, "ports": 2}, late
        finally:
            late.stopped.set()


@contextlib.contextmanager
def iq2_fake(family):
    from peers.iq2.master import serve_tcp

    with serve_tcp() as peer:
        peer.model.isdu.update({(INDEX_A, 0): VALUE_A, (INDEX_B, 0): VALUE_B})
        late = Late()
        peer.handler = late.wrap(peer.handler)
        try:
            yield {"host": peer.host, "ports": 1}, late
        finally:
            late.stopped.set()


FAKES = {"tmg-ip": (tmg_fake, True), "balluff": (tmg_fake, True), "turck": (turck_fake, True),
         "iq2-ip": (iq2_fake, False)}


class Outcome:
    """What the script reported: the number of exchanges of the operation and the next
    calls' values before any fault (`expected`); per interrupted exchange k, the operation's
    outcome, the requests it sent from the late one on (`sent`) and the next calls' values."""

    def __init__(self):
        self.exchanges, self.expected, self.rounds, self.sent = None, None, {}, {}


def setup(family, timeout):
    return SETUP[family] % {"timeout": timeout, "short": timeout < 1}


def run_case(case):
    family, op, kind = case
    make, netns = FAKES[family]
    timed_out = kind == "time-out"
    script = PRELUDE + OUTCOME + setup(family, TIMEOUT if timed_out else LONG) + OPS[op] + CHECKS + BODY
    out = Outcome()
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        args, late = stack.enter_context(make(family))
        args.update(kind=kind, most=MAX_EXCHANGES)
        run = stack.enter_context(script_run(script, args))
        armed_at = None
        while True:
            line = run.lines.get(timeout=STEP_LIMIT + SETUP_LIMIT)
            if line is None:
                pytest.fail("the script ended early; stderr:\n%s" % run.errors())
            word, _, rest = line.partition(" ")
            if word == "COUNT":
                run.tell(str(late.seen))
            elif word == "EXPECTED":
                out.exchanges, out.expected = json.loads(rest)
            elif word == "ARM":
                k = json.loads(rest)[0]
                armed_at = late.seen
                if timed_out:
                    late.arm(k, TIMEOUT_LATE if family in ("turck", "iq2-ip") else 2 * TIMEOUT + 0.2)
                else:
                    late.arm(k, LATE, INTO, run.proc.pid)
                run.tell()
            elif word == "ENDED":
                if not timed_out:  # (after a time-out the next calls follow at once)
                    time.sleep(0.3)  # a request sent again after the interruption would have come by now
                with late.lock:
                    out.sent[len(out.sent) + 1] = late.seen - armed_at
                run.tell()
            elif word == "REPORT":
                k, got, after = json.loads(rest)
                out.rounds[k] = (got, after)
            elif word == "END":
                return out


CASES = {(family, op, kind): (family, op, kind) for family, ops in FAMILY_OPS.items() for op in ops
         for kind in ("TimeoutError", "KeyboardInterrupt")}
CASES.update({(family, "read", "time-out"): (family, "read", "time-out") for family in FAMILY_OPS})


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "case"), run=run_case, workers=WORKERS)


@pytest.mark.parametrize("case", list(CASES), ids=["-".join(c) for c in CASES])
def test_next_calls_get_their_own_replies(outcomes, case):
    family, op, kind = case
    out = outcomes[case].result()
    assert out.exchanges and out.exchanges >= 1
    for name, value in out.expected.items():
        assert "ok" in value, (name, value)  # the calls work before any fault
    assert out.rounds, "no exchange was interrupted"
    for k, (got, after) in out.rounds.items():
        where = "exchange %d of %d" % (k, out.exchanges)
        if kind == "time-out":
            assert got.get("error") == "TimeoutError", (where, got)
        else:
            # The handler's exception leaves the call as itself, at once, and nothing is sent
            # after the interrupted request.
            assert got.get("error") == kind, (where, got)
            assert got["took"] < PROMPT, (where, got)
            assert out.sent[k] == k, (where, "requests sent from the arming on", out.sent[k])
        assert after == out.expected, where


# ---- a close beside a reader ---------------------------------------------------------------

CLOSE_BODY = r'''
bad = []
errors = set()
for i in range(ARGS["rounds"]):
    %(setup)s
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            try:
                m.read(0, %(index)d)
            except Tarvosk.VelmiraException as e:
                errors.add(type(e).__name__)
                if not isinstance(e, Tarvosk.DriverException):
                    bad.append(repr(e))
            except Exception as e:
                bad.append("%%s: %%s" %% (type(e).__name__, e))

    t = threading.Thread(target=reader)
    t.start()
    time.sleep(0.05 + 0.013 * i)
    base.close()
    time.sleep(0.1)
    stop.set()
    t.join(60)
say("REPORT", json.dumps(["close", {"bad": bad, "errors": sorted(errors)}]))
say("END")
'''


def run_close(family):
    make, netns = FAKES[family]
    body = CLOSE_BODY % {"setup": setup(family, LONG).strip().replace("\n", "\n    "), "index": INDEX_A}
    script = PRELUDE + "import threading\n" + body
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        args, late = stack.enter_context(make(family))
        late.every = 0.02  # each reply a little late: the close comes inside the reader's waits
        args.update(rounds=CLOSE_ROUNDS)
        run = stack.enter_context(script_run(script, args))
        report = json.loads(run.expect("REPORT", SETUP_LIMIT + CLOSE_ROUNDS * STEP_LIMIT))
        run.expect("END", STEP_LIMIT)
        return report[1]


CLOSE_CASES = {family: family for family in FAKES}


@pytest.fixture(scope="module")
def close_outcomes(request):
    return run_all(CLOSE_CASES, selected(request, "family"), run=run_close, workers=WORKERS)


@pytest.mark.parametrize("family", list(CLOSE_CASES))
def test_close_beside_a_reader_gives_only_driver_exceptions(close_outcomes, family):
    got = close_outcomes[family].result()
    assert got["bad"] == [], got
