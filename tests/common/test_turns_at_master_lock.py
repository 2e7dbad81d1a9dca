"""Threads that wait for a master's lock get it in the order they came.

A simulated master streams every 10 ms; its callback writes process data to a master `m` of
a vendor family while threads of the script's own read `m` in a loop, `m` answering at once
or late. The write waits for the exchanges already waiting before it (one each) and its own,
never for as long as the readers keep taking the lock: called from the stream's tick (the
simulator's timer thread) and from the stop's finishing read (the callback runs once more on
the stopping thread, the main thread, whose wait for its turn looks for signal handlers to
run every few milliseconds), the readers' reads that end meanwhile are at most the ones
queued before it where the master is late (reads_before), it returns within write_limit, and
so does the stop.

Readers of one master take turns as well: over READ_SPAN s each of two or three readers makes
at least a quarter of the mean number of reads.

Each reader reads an index of its own, which the fake master answers with a value of its own:
every reader gets values, and every read gives the reader's own value, never an error or
another reader's (or the write's) answer.

Each case is a script in a child interpreter against a family's fake master served by the
test process (exit_script's fakes and master set-ups); the table's scripts run a few at a
time and each test checks its own outcome."""
import contextlib
import json
import time

import pytest

from support.exit_script import (OUTCOME, OWN_READS, PRELUDE, SETUP_LIMIT, answering, balluff_fake, exit_of,
                                 ifm_ip_fake, ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake,
                                 script_run, table_outcomes, tmg_ip_fake, tmg_usb_fake, turck_fake)

WORKERS = 4
READ_SPAN = 6.0
# What a master answers to the write where its fake knows no process-data output: the write's
# own reply all the same (the TMG-USB fake answers "unknown command").
OWN_REFUSAL = {"tmg-usb": "Unexpected master error code"}


def write_limit(family, readers):
    """How soon the write returns: the exchanges in progress and waiting before it, one each,
    and its own. An IQ2 read is an ISDU transfer of several telegrams under the master's lock,
    and its process-data write a command and a poll of its state, each a take of the lock of
    its own, so each of them may wait for a read of each reader."""
    if family.startswith("iq2"):
        return 6.0 if readers <= 2 else 10.0
    return 3.0


def reads_before(family, readers):
    """How many reads of the readers end while the write waits for a late master: the
    exchange in progress or waiting of each reader, one more that had returned just as the
    write began, and, on an IQ2 master, as many again for the second take of the write. (A
    master that answers at once may serve a few more in the write's first millisecond, in
    which a newcomer still takes a free lock at once.)"""
    return (2 if family.startswith("iq2") else 1) * readers + 1


def families(late, n):
    """Each family's fake (answering `late` s late, and each reader's index with a value of
    its own), and whether it needs a network namespace; `n` keeps the addresses of the scripts
    that run at once apart."""
    return {
        "rest": (answering("rest", lambda: rest_fake(late, "127.0.20.%d" % (150 + n % 100))), False),
        "tmg-ip": (answering("tmg-ip", lambda: tmg_ip_fake(late)), True),
        "balluff": (answering("balluff", lambda: balluff_fake(late)), True),
        "tmg-usb": (answering("tmg-usb", lambda: tmg_usb_fake(late)), False),
        "ifm-ip": (answering("ifm-ip", lambda: ifm_ip_fake(late)), True),
        "ifm-usb": (answering("ifm-usb", lambda: ifm_usb_fake(late)), False),
        "turck": (answering("turck", lambda: turck_fake(late)), True),
        "iq2-ip": (answering("iq2-ip", lambda: iq2_ip_fake(late)), False),
        "iq2-usb": (answering("iq2-usb", lambda: iq2_usb_fake(late)), False),
    }


# Reader i reads the index OWN_READS[i], which the master answers with a value of its own
# (its own value is read once alone first, while the master answers at once). A reader that
# met anything else, an error or another reader's value, notes it in `foreign`: nothing here
# closes or stops the master while the readers run, so every read gets the reader's own value.
READERS = r'''
stopping = threading.Event()
READS = %(reads)r[:%(readers)d]
OWN = {index: repr(m.read(PORT, index)) for index in READS}
if len(set(OWN.values())) < len(OWN):
    raise SystemExit("the readers' indexes are answered alike: %%r" %% OWN)
counts = [0] * len(READS)  # the reads each reader made
values = [0] * len(READS)  # ... that gave its own value
foreign = []

def reads(i):
    index = READS[i]
    while not stopping.is_set():
        try:
            got = repr(m.read(PORT, index))
        except Exception as e:
            foreign.append("reader %%d at index %%#x: %%s: %%s" %% (i, index, type(e).__name__, e))
        else:
            if got == OWN[index]:
                values[i] += 1
            else:
                foreign.append("reader %%d read %%s at index %%#x, not its own %%s" %% (i, got, index, OWN[index]))
        counts[i] += 1

readers = [threading.Thread(target=reads, args=(i,), name="reader %%d" %% i, daemon=True)
           for i in range(len(READS))]

def end_readers():
    stopping.set()
    for r in readers:
        r.join(20)
    say("REPORT", json.dumps(["readers", {"alive": [r.name for r in readers if r.is_alive()],
                                          "foreign": foreign, "counts": counts, "values": values}]))
'''

# The streaming simulated master `sm`, whose callback writes to `m`.
WRITE = r'''
from kestrix.base import _Quellin
from support.device_description import builtin_device
sbase = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 0})
sm = sbase.getSimMasterDrivers("sim")
sm.connect()
builtin_device().createSim(sm, 1).connect({})
ready()
for r in readers:
    r.start()
time.sleep(1.0)  # the readers take turns at the late master
written = threading.Event()

def write(*samples):
    on_stop = threading.current_thread() is threading.main_thread()
    if written.is_set() or (%(where)r == "finishing read" and not on_stop):
        return
    try:
        before = sum(counts)
        report("write", m.writeProcessData, PORT, b"\x01", None)
        say("REPORT", json.dumps(["reads during the write", sum(counts) - before]))
    finally:
        written.set()

sm.streamProcessDataStart(1, sampleTimeMs=10, callback=write)
if %(where)r == "tick":
    written.wait(60)
else:
    time.sleep(0.3)
report("stop", sm.streamProcessDataStop, 1)
say("REPORT", json.dumps(["written", written.is_set()]))
end_readers()
report("close", base.close)
report("sim close", sbase.close)
say("END")
'''

SHARE = r'''
ready()
for r in readers:
    r.start()
time.sleep(%(span)r)
end_readers()
report("close", base.close)
say("END")
'''


def reading(readers):
    """The lines of `readers` readers, each of an index of its own."""
    return READERS % {"readers": readers, "reads": OWN_READS}


def own_values_only(readers):
    """Fails the test unless each reader ended, got its own value in some reads and met
    nothing else in any: no error, no other reader's value."""
    assert readers["alive"] == [] and readers["foreign"] == [], readers
    assert min(readers["values"]) > 0, readers


def run_case(fake, netns, script):
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        made = stack.enter_context(fake())
        run = stack.enter_context(script_run(script, made.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        made.slow(info)
        run.tell()
        run.expect("END", 120)
        return exit_of(run, time.monotonic())


CASES = {}
_n = 0
for _late in (0, 0.1, 0.3):
    for _name in families(0, 0):
        for _where in ("tick", "finishing read"):
            for _readers in (2, 4):
                if _late == 0 and (_where, _readers) != ("finishing read", 2):
                    continue  # a master that answers at once: the stop's write beside two readers
                _n += 1
                _fake, _netns = families(_late, _n)[_name]
                CASES["write; %s; %s; %d readers; %s s late" % (_name, _where, _readers, _late)] = (
                    _fake, _netns, PRELUDE + OUTCOME + master(_name, 0) + reading(_readers) +
                    WRITE % {"where": _where})
        for _readers in (2, 3) if _late else ():
            _n += 1
            _fake, _netns = families(_late, _n)[_name]
            CASES["share; %s; %d readers; %s s late" % (_name, _readers, _late)] = (
                _fake, _netns, PRELUDE + OUTCOME + master(_name, 0) + reading(_readers) +
                SHARE % {"span": READ_SPAN})


outcomes = table_outcomes(CASES, run=lambda case: run_case(*case), workers=WORKERS)


@pytest.mark.timeout(1800)  # the first test waits for the whole table
@pytest.mark.parametrize("name", [n for n in CASES if n.startswith("write")])
def test_a_callbacks_write_waits_only_for_the_exchanges_before_it(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()
    family, readers = name.split("; ")[1], int(name.split("; ")[3].split()[0])
    limit = write_limit(family, readers)
    assert ended.reports["written"] is True, ended.seen
    write = ended.reports["write"]
    answered = "ok" in write or (family in OWN_REFUSAL and OWN_REFUSAL[family] in write["error"])
    assert answered and write["took"] < limit, write
    during = ended.reports["reads during the write"]
    if not name.endswith("; 0 s late"):
        assert during <= reads_before(family, readers), "the readers made %d reads while the write waited" % during
    stop = ended.reports["stop"]
    assert "ok" in stop and stop["took"] < limit + 1.0, stop
    own_values_only(ended.reports["readers"])
    for closed in ("close", "sim close"):
        assert "ok" in ended.reports[closed], ended.reports[closed]


@pytest.mark.timeout(1800)
@pytest.mark.parametrize("name", [n for n in CASES if n.startswith("share")])
def test_readers_of_one_master_take_turns(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()
    readers = ended.reports["readers"]
    own_values_only(readers)
    counts = readers["counts"]
    mean = sum(counts) / len(counts)
    assert mean > 0 and min(counts) >= mean / 4, counts
    assert "ok" in ended.reports["close"], ended.reports["close"]
