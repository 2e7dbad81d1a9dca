"""A close is bounded by the exchanges in progress when it began.

A thread of the script (the reader) reads the master in a loop (a read of one exchange, or
an operation of several); the main thread or a SIGTERM handler closes the base driver while
a read is in flight. A second thread (the waiter) starts a read just before the close, which
waits behind the exchange in flight (for the master's lock, its line, the HTTP pool's
place); a third (the latecomer) reads from the close's beginning until it is over, on a
second master of the base driver where the family's close disconnects the masters one by
one (it is made after the first, so the close comes to it only once the exchange in flight
is over), else on the same. Once the close has begun, no read that begins later or has not
sent yet reaches the master: each fails at once with DriverException, so a reader that
loops cannot keep the close waiting (the host's locks are not fair: the reader would take
the master's lock back after each read before the close had it), and a master that the
close has not come to yet is not read meanwhile. An operation in flight sends none of its
remaining exchanges, so the close does not wait for the rest of it; a read whose only
exchange was in progress gets its value. A handler that closes and exits ends the process
soon after the exchange in flight.

Each case runs a script in a child interpreter against fake masters of one family served by
the test process; the first master answers LATE s late, and the test tells the script to
close (or sends SIGTERM) once the reader's request has reached it. The fakes stamp each
request they receive (the monotonic clock is the machine's, so the stamps compare with the
script's): nothing but the close's own clean-up may reach a master once the close has begun.
The simulator has no wire: its device stamps each access instead. The scripts of the table
run at once, a few at a time; each test checks its own outcome.

A busy machine may keep the script from its close until the reader's exchange that reached
the master is over: the read in flight at the close is then another (the reader's next,
waiting in line behind the waiter, which the close refuses unsent, as it should), or the
operation's next exchange. Such a run missed its moment; the row runs again, TRIES times in
all, and its test says so in a warning (or fails saying so, when every run missed it)."""
import contextlib
import json
import re
import signal
import threading
import time
import warnings

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, balluff_fake, exit_of, ifm_ip_fake, ifm_usb_fake,
                                 iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake, run_all, script_run,
                                 selected, sim_fake, tmg_ip_fake, tmg_usb_fake, turck_fake, two_masters)

WORKERS = 4
ENDS_WITHIN = 30.0
TRIES = 3  # runs of a case whose set-up missed its moment (a busy machine), in all


class Stamped(list):
    """A fake's record of requests that also notes when each came (`times`) and tells a
    waiter of each new one (`came`)."""

    def __init__(self, items):
        super().__init__(items)
        self.times = [float("-inf")] * len(items)
        self.came = threading.Event()

    def append(self, item):
        self.times.append(time.monotonic())
        super().append(item)
        self.came.set()


def stamped(*places):
    """Replaces the record `attr` of each (owner, attr) with a Stamped copy; gives the copies."""
    records = []
    for owner, attr in places:
        records.append(Stamped(getattr(owner, attr)))
        setattr(owner, attr, records[-1])
    return records


# The simulator's device sleeps LATE s in its first step of each access (a check of the
# device) and stamps it: the script tells the stamps, and says ACCESS as each begins.
SIM = master("simulator", 0) + r'''
accesses = []

def slow_access():
    accesses.append(time.monotonic())
    say("ACCESS")
    time.sleep(ARGS["late"])
'''


class Family:
    """`fake(late)` the family's fake master, `script` its master's set-up, `records(fake)`
    the fake's records to stamp ((owner, attr) pairs; none: the simulator), `clean_up` a
    pattern of the requests that the close itself may send (its disconnect telegrams),
    `keeps_read` whether a read whose exchange is in progress gets its value (the UDP base
    driver's close ends its socket first, the read's exchange with it), `read` the family's
    own read of one exchange. With `second()`, a second fake master that answers at once,
    the base driver has a second master `m2`, made after `m` (so the close disconnects it
    after `m`, while it waits for the exchange in flight with `m`), on which the latecomer
    reads; else the latecomer reads `m`. `sent_after_close`: a read that begins once the
    close is over still reaches the master (an HTTP master goes on serving its reads after
    its disconnect)."""

    def __init__(self, fake, script, records=None, clean_up=None, netns=False, keeps_read=True, read=None,
                 second=None, sent_after_close=False):
        self.fake, self.script, self.records, self.netns = fake, script, records, netns
        self.clean_up, self.keeps_read, self.read, self.second = clean_up, keeps_read, read, second
        self.sent_after_close = sent_after_close


TMG_DISCONNECT = re.compile(rb"^.{3}\x9a", re.S)


FAMILIES = {
    "tmg-ip": Family(tmg_ip_fake, master("tmg-ip", 0), lambda f: [(f.peer, "requests")], TMG_DISCONNECT,
                     netns=True, keeps_read=False),
    "balluff": Family(balluff_fake, master("balluff", 0), lambda f: [(f.peer, "requests"), (f.web, "requests")],
                      TMG_DISCONNECT, netns=True, keeps_read=False),
    "tmg-usb": Family(tmg_usb_fake, two_masters("tmg-usb"), lambda f: [(f.peer, "requests")], TMG_DISCONNECT,
                      second=lambda: tmg_usb_fake(0)),
    "rest": Family(lambda late: rest_fake(late, "127.0.20.48"), master("rest", 0),
                   lambda f: [(f.peer.peer, "requests")], sent_after_close=True),
    "ifm-ip": Family(ifm_ip_fake, master("ifm-ip", 0), lambda f: [(f.peer.http, "requests")], netns=True,
                     sent_after_close=True),
    "ifm-usb": Family(ifm_usb_fake, two_masters("ifm-usb"), lambda f: [(f.peer, "frames")],
                      second=lambda: ifm_usb_fake(0)),
    "turck": Family(turck_fake, two_masters("turck"), lambda f: [(f.peer, "log")], netns=True,
                    second=lambda: turck_fake(0, "127.0.40.3")),
    "iq2-ip": Family(iq2_ip_fake, two_masters("iq2-ip"), lambda f: [(f.peer.model, "log")],
                     second=lambda: iq2_ip_fake(0)),
    "iq2-usb": Family(iq2_usb_fake, two_masters("iq2-usb"), lambda f: [(f.peer.model, "log")],
                      second=lambda: iq2_usb_fake(0)),
    "simulator": Family(sim_fake, SIM, read="M.read(PORT, 0x10)"),  # a read of the device's
}

# What the reader does in its loop: a read of one exchange, or a data-storage upload (many
# exchanges with the master, where the family has one).
READS = {
    "read": "M.readProcessData(PORT, None)",
    "operation": "M.getDataStorage(PORT)",
}
OPERATION_FAMILIES = ("tmg-usb", "tmg-ip", "balluff")

# The reader reads `m` in a loop until it has made a read that began after the close had
# begun; the latecomer reads `m2` (or `m`) every 20 ms from the close's beginning until it
# is over. Each read's [began, ended, outcome].
MAIN = r'''
import signal
closing = []
close_begins, close_over = threading.Event(), threading.Event()
over = []
reads, latecomer_reads, waiter_reads = [], [], []

def timed(into, M):
    began = time.monotonic()
    got = outcome(lambda: %(read)s)
    into.append([began, time.monotonic(), got])

def reader():
    while not (closing and reads and reads[-1][0] >= closing[0]):
        timed(reads, m)

def latecomer():
    close_begins.wait()
    for _ in range(100):
        time.sleep(0.02)
        timed(latecomer_reads, globals().get("m2", m))
        if close_over.is_set():
            break

def waiter():
    timed(waiter_reads, m)

def begin_close():
    closing.append(time.monotonic())
    close_begins.set()

def summary():
    reader_thread.join(30)
    latecomer_thread.join(30)
    waiter_thread.join(30)
    say("REPORT", json.dumps(["closing", closing[0]]))
    say("REPORT", json.dumps(["over", over[0]]))
    say("REPORT", json.dumps(["waiter", waiter_reads]))
    say("REPORT", json.dumps(["reads", reads]))
    say("REPORT", json.dumps(["latecomer", latecomer_reads]))
    say("REPORT", json.dumps(["accesses", globals().get("accesses")]))

def on_term(signum, frame):
    begin_close()
    base.close()
    over.append(time.monotonic())
    close_over.set()
    summary()
    say("END")
    os._exit(0)

if %(by_signal)r:
    signal.signal(signal.SIGTERM, on_term)
ready()
if "accesses" in globals():
    m.core._getSimDev(PORT).checkValid = slow_access
reader_thread = threading.Thread(target=reader, name="reader", daemon=True)
latecomer_thread = threading.Thread(target=latecomer, name="latecomer", daemon=True)
waiter_thread = threading.Thread(target=waiter, name="waiter", daemon=True)
latecomer_thread.start()
reader_thread.start()
sys.stdin.readline()  # the reader's request has reached the master
waiter_thread.start()
time.sleep(0.05)
say("CLOSE_ME")
sys.stdin.readline()  # (or SIGTERM comes)
begin_close()
report("close", base.close)
over.append(time.monotonic())
close_over.set()
summary()
say("END")
'''


def run_once(family, read, late, by_signal):
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake(late))
        records = stamped(*family.records(fake)) if family.records else []
        args = fake.args
        if family.second:
            second = stack.enter_context(family.second())
            records += stamped(*family.records(second))
            args = dict(args, second=second.args)
        script = PRELUDE + OUTCOME + family.script + MAIN % {"read": (read == "read" and family.read) or READS[read],
                                                                "by_signal": by_signal}
        run = stack.enter_context(script_run(script, args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        for record in records:
            record.came.clear()
        go = time.monotonic()
        run.tell()
        # The reader's first request has reached the (now late) master: close while it is held.
        if records:
            deadline = time.monotonic() + SETUP_LIMIT
            while not any(record.came.wait(0.01) for record in records):
                if time.monotonic() > deadline:
                    pytest.fail("the reader's request never reached the master")
        else:
            run.expect("ACCESS", SETUP_LIMIT)
        run.tell()
        run.expect("CLOSE_ME", SETUP_LIMIT)
        since = time.monotonic()
        if by_signal:
            run.proc.send_signal(signal.SIGTERM)
        else:
            run.tell("close")
        ended = exit_of(run, since, ENDS_WITHIN)
        # (stamp, request) of what reached the master once the close had begun, but for the
        # close's own clean-up; for the simulator, the device's accesses.
        closing = ended.reports.get("closing", float("inf"))
        ended.traffic = [(stamp, item) for record in records for stamp, item in zip(record.times, record)
                         if stamp >= closing and not (family.clean_up and family.clean_up.search(_raw(item)))]
        # ... and what reached the masters from the script's go until the close began: the
        # reader's first request, and nothing else while that exchange is on the wire (None: the
        # simulator, which has no wire).
        ended.before_close = sorted(((stamp, item) for record in records for stamp, item in zip(record.times, record)
                                     if go <= stamp < closing), key=lambda got: got[0]) if records else None
        if not records:
            ended.traffic = [(stamp, "device access") for stamp in ended.reports.get("accesses") or []
                             if stamp >= closing]
        return ended


def missed_moment(ended, late):
    """What a run missed (None: nothing) whose close began only once the reader's exchange that
    had reached the master was over, a busy machine having kept the script from its close
    longer than the master's lateness: the reader's first read had ended with its value, or
    another request had reached the master, `late` s or more after the first (once the master
    had answered it). The read in flight at the close was then another, and the run shows
    nothing about a close beside an exchange on the wire. A first read that failed, or a
    second request that came while the first was still unanswered, is no missed moment but a
    fault: the row's checks name it."""
    closing, reads = ended.reports.get("closing"), ended.reports.get("reads")
    if closing is None or not reads:
        return None
    began, end, got = reads[0]
    if end <= closing and "ok" in got:
        return "the close began %.2f s after the reader's first read had ended (%.2f s after it began)" % (
            closing - end, closing - began)
    requests = ended.before_close
    if requests and len(requests) > 1 and requests[1][0] >= requests[0][0] + late:
        return "the close began %.2f s after the master's second request, %.2f s after its first" % (
            closing - requests[1][0], closing - requests[0][0])
    return None


def run_case(family, read, late, by_signal):
    """A run of the case whose close began while the reader's first read was on the wire; a run
    that missed that moment runs again, TRIES times in all. Gives the Ended, whose `missed` says
    what the runs before it missed."""
    missed = []
    for _ in range(TRIES):
        ended = run_once(family, read, late, by_signal)
        why = missed_moment(ended, late)
        if why is None:
            ended.missed = missed
            return ended
        missed.append(why)
    pytest.fail("the set-up missed its moment in each of %d runs: %s" % (TRIES, "; ".join(missed)), pytrace=False)


def _raw(item):
    """The bytes of a recorded request, for the clean-up pattern."""
    return item if isinstance(item, bytes) else repr(item).encode()


CASES = {}
for _late in (0.3, 1.5):
    for _name, _family in FAMILIES.items():
        for _read in READS:
            if _read == "operation" and _name not in OPERATION_FAMILIES:
                continue
            for _by_signal in (False, True):
                if _by_signal and _late != 1.5:
                    continue
                _key = "%s; %s; %s s late; %s" % (_name, _read, _late, "SIGTERM handler" if _by_signal else "main thread")
                CASES[_key] = (_family, _read, _late, _by_signal)


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "name"), lambda case: run_case(*case), WORKERS)


def refused(got, late, not_connected=False):
    """Whether a read failed at once, having waited at most for the exchange in flight, with
    DriverException (or, with `not_connected`, MasterNotConnectedException once the close
    has disconnected the master)."""
    return ("error" in got and (got["driverException"] or
                                (not_connected and got["error"].startswith("MasterNotConnectedException")))
            and got["took"] < late + 1.0)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_close_beside_a_reader_waits_only_for_the_exchange_in_progress(outcomes, name):
    ended = outcomes[name].result()
    family, read, late, by_signal = CASES[name]
    if ended.missed:
        warnings.warn("%s: run again after its set-up missed its moment: %s" % (name, "; ".join(ended.missed)))
    assert ended.code == 0, (ended.code, ended.errors)
    assert "Traceback" not in ended.errors, ended.errors
    closing, over = ended.reports["closing"], ended.reports["over"]
    reads = ended.reports["reads"]
    in_flight = [got for began, end, got in reads if began < closing < end]
    later = [(began, got) for began, end, got in reads + ended.reports["latecomer"] if began >= closing]
    # The reader's read in flight when the close began; the reads that began later: the
    # reader's last one and the latecomer's.
    assert len(in_flight) == 1 and len(later) >= 2, (reads, ended.reports["latecomer"])
    # ... is its first, whose request had reached the master before the script was told to close,
    # and the only request on the wire then: the waiter's waited behind it.
    assert reads[0][0] < closing < reads[0][1], (closing, reads)
    if ended.before_close is not None:
        assert len(ended.before_close) == 1, ended.before_close
    # (An HTTP master's exchange goes out whether the master is connected or not, so a read
    # that begins once the close is over is sent as any such read: only the close's span counts.)
    cut = over if family.sent_after_close else float("inf")
    # Nothing reached the master once the close had begun but the close's own clean-up.
    assert [item for stamp, item in ended.traffic if stamp < cut] == [], ended.traffic
    # A data-storage call that begins once the close has disconnected its master, or a read of
    # a simulated master once its close has begun, fails as a call on a disconnected master does.
    not_connected = read == "operation" or not family.records
    for began, got in later:
        if began < cut:
            assert refused(got, late, not_connected), later
    # The waiter's read began before the close, behind the exchange in flight (for the
    # master's lock, its line, the HTTP pool's place): it sends nothing either. (The HTTP
    # pool's place may go first to the reads sent once the close is over.) It was waiting for
    # a master still connected: DriverException, whatever the call.
    waiter = ended.reports["waiter"][0][2]
    if family.records:
        assert refused(waiter, float("inf") if family.sent_after_close else late), waiter
    got = in_flight[0]
    if read == "read" and family.keeps_read:
        assert "ok" in got, got
    elif "error" in got:
        # An operation's remaining exchanges are refused; the UDP close ends the exchange:
        # DriverException either way.
        assert refused(got, late), got
    if by_signal:
        # The process ends soon after the exchange in flight (and the close's own).
        assert ended.took < 4 * late + 1.5, ended.took
    else:
        closed = ended.reports["close"]
        assert "ok" in closed, closed
        # The exchange in flight, and the close's own exchanges with the master at most.
        assert closed["took"] < 4 * late + 1.0, closed
