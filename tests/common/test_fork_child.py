"""A script that forks while its masters are busy: the child and the connections of its
parent.

A forked child holds copies of its parent's connections (sockets, serial lines) and of
the package's state, locks included, but none of the parent's other threads: a lock that
one of them held at the fork is never released in the child, and a reply on a shared
connection goes to whichever process reads first. Each case runs a script in a child
interpreter against a fake master of one family served by the test process; the master
answers late, so that the parent's thread is inside its exchange when the script forks.

- A stream runs, and the script forks while the stream's tick is inside its exchange
  (its lock held), and the child reads once: the child never hangs and never exchanges
  on its parent's connection (the read fails at once with DriverException, saying that
  the master was connected in another process; an HTTP family may answer over a
  connection of the child's own); the parent's reads get their values and its stream
  keeps delivering.
- A thread of the parent reads, and the script forks while the read is inside its
  exchange. In the child a thread is given the reader's thread id (glibc hands a new
  thread the stack, and with it the id, of a thread that does not exist in the child),
  and it reads, then disconnects the master or closes its base driver: the read fails at
  once with DriverException (an HTTP family's may go over a connection of the child's
  own), the clean-up returns at once, and the parent's read gets its value on its
  connection, which stays open.
- The parent is not busy: the child's read fails at once all the same, or, in an HTTP
  family, goes over a connection of the child's own (the parent's pool keeps an idle one),
  and the parent's next read gets its value on its own connection.
- Many forks while the parent is busy everywhere: a stream, the event check and a reader
  thread run, and the main thread forks right after each read of its own returns, while a
  stream tick (or the reader) waits behind that read for the master's lock: the host marks
  a lock taken before the taking thread has the GIL back, so at the fork the lock may be
  taken for a thread that will never run in the child. No child ever waits for such a lock
  (a child that is not gone within a bound is killed and counted): each child's read fails
  at once (or goes over a connection of its own), and the parent's work goes on.

The scripts of a table run at once, a few at a time; each test checks its own outcome."""
import contextlib
import json
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, Fake, balluff_fake, exit_of,
                                 ifm_ip_fake, ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake,
                                 run_all, script_run, selected, tmg_ip_fake, tmg_ip_stream, tmg_usb_fake,
                                 turck_fake)

PROMPT = 3.0        # a call that fails or returns "at once" takes less than this
CHILD_LIMIT = 12.0  # a child is gone this soon after its fork (else it hangs, and is killed)
WORKERS = 4         # scripts that run at once
INDEX = 0           # the parameter read (page 1, which every fake master serves)

# The lines every script begins with after the prelude: a fork in a process with threads
# (on purpose), the outcome of a call, and the package's locks that a request or a tick of
# the master `m` takes (the exchange's lock is among them while it is in progress).
COMMON = OUTCOME + r'''
import signal, warnings
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
LockType = type(threading.Lock())

def busy_locks():
    base = getattr(m, "baseDrv", None)
    per = getattr(base, "_masterThreadLocks", {}).get(m.address) if base is not None else None
    found = [getattr(m, n, None) for n in ("_threadLock", "_commThreadLock", "_wireLock")] + [per]
    return [lock for lock in found if isinstance(lock, LockType)]

def busy():
    return any(lock.locked() for lock in busy_locks())

def wait_busy(limit=10.0):
    end = time.monotonic() + limit
    while not busy() and time.monotonic() < end:
        time.sleep(0.001)

def child_gone(pid, name):
    """Waits for the child `pid`; one still running after CHILD_LIMIT s is killed. Reports
    and returns its exit code, or "hung"."""
    end = time.monotonic() + %r
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            say("REPORT", json.dumps([name, code]))
            return code
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    say("REPORT", json.dumps([name, "hung"]))
    return "hung"
''' % CHILD_LIMIT


class Family:
    """`fake(late)`: the family's fake master (a support.exit_script Fake), whose replies
    come `late` seconds late once made slow; `setup(check)`: the master's set-up with the
    event-check period `check` (`script`: with the check off); `http`: a family whose
    child may read over connections of its own; `timed`: its stream is sampled by requests
    of a timer of the driver's (else the master streams, and the timer reads what came);
    `feed(fake)`: a context that keeps the fake's stream going; `own`: no wire (the
    simulator), the child reads its own copy."""

    def __init__(self, fake, setup, netns=False, http=False, timed=True, feed=None, own=False):
        self.fake, self.setup, self.netns, self.http, self.timed = fake, setup, netns, http, timed
        self.script = setup(0)
        self.own = own
        self.feed = feed or (lambda fake: contextlib.nullcontext())


@contextlib.contextmanager
def sim_fake(late):
    yield Fake({}, lambda info: None)


def family_master(name):
    return lambda check: master(name, check)


FAMILIES = {
    "rest": Family(lambda late: rest_fake(late, "127.0.20.45"), family_master("rest"), http=True),
    "ifm-ip": Family(ifm_ip_fake, family_master("ifm-ip"), netns=True, http=True),
    "ifm-usb": Family(ifm_usb_fake, family_master("ifm-usb")),
    "iq2-usb": Family(iq2_usb_fake, family_master("iq2-usb")),
    "iq2-ip": Family(iq2_ip_fake, family_master("iq2-ip")),
    "turck": Family(turck_fake, family_master("turck"), netns=True),
    "tmg-ip": Family(tmg_ip_fake, family_master("tmg-ip"), netns=True, timed=False, feed=tmg_ip_stream),
    "balluff": Family(balluff_fake, family_master("balluff"), netns=True, timed=False, feed=tmg_ip_stream),
    "tmg-usb": Family(tmg_usb_fake, family_master("tmg-usb"), timed=False),
    "simulator": Family(sim_fake, lambda check: master("simulator", check), timed=None, own=True),
}


def run_script(family, script, late, setup=None, limit=120):
    """Runs `script` (after the prelude, COMMON and the family's set-up, `setup` when given)
    against the family's fake, made `late` once the script is READY, to its END (within
    `limit` s). Returns an Ended, with the fake's count of connections then and at the END
    (`connections`, see counted())."""
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake(late))
        stack.enter_context(family.feed(fake))
        run = stack.enter_context(script_run(PRELUDE + COMMON + (setup or family.script) + script, fake.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        before = counted(fake)
        fake.slow(info)
        run.tell()
        run.expect("END", limit)
        ended = exit_of(run, time.monotonic())
        ended.connections = [before, counted(fake)]
        return ended


def outcomes_of(request, param, cases, run):
    """A module fixture's work: runs the cases of the tests (whose case is their parameter
    `param`) that this session runs from the module, WORKERS at a time; a future per case."""
    return run_all(cases, selected(request, param), lambda case: run(*case), WORKERS)


def counted(fake):
    """The connections that the fake master has taken, where it counts them (its HTTP
    server's for an HTTP family), else None."""
    peer = fake.peer
    for server in (getattr(peer, "peer", None), getattr(peer, "http", None), peer):
        for name in ("connections", "accepted"):
            if isinstance(getattr(server, name, None), int):
                return getattr(server, name)
    return None


def refused_here(got):
    """Whether a call's outcome is a prompt DriverException that names the other process."""
    return bool(got.get("driverException")) and "another process" in got["error"] and got["took"] < PROMPT


# ---- a child that reads while the parent's stream tick is inside its exchange ---------------

# The parent streams (each sample answered late: the tick is inside its exchange most of
# the time) and forks FORKS times, each time once a lock of the master is held (it notes
# whether one still was just before the fork: the child's locks are all free). Each child
# reads once and exits. The parent then reads and counts its samples.
FORKS = 3
STREAM_LATE = 0.4  # the fake's replies (stream samples too) come this late

STREAM_FORK = r'''
samples = []
m.streamProcessDataStart(PORT, sampleTimeMs=50, timedSampling=TIMED, callback=lambda *a: samples.append(1))
expected = m.read(PORT, %(index)d)
ready()
for attempt in range(%(forks)d):
    sys.stdout.flush()
    for _ in range(20):  # the lock may be given back between the wait and the look
        wait_busy(BUSY_WITHIN)
        held = busy()
        if held:
            break
    pid = os.fork()
    if pid == 0:
        got = outcome(m.read, PORT, %(index)d)
        got["held"] = held
        got["right"] = got.get("ok") == repr(expected)
        say("REPORT", json.dumps(["child %%d" %% attempt, got]))
        sys.exit(0)
    child_gone(pid, "exit %%d" %% attempt)
for n in range(2):
    got = outcome(m.read, PORT, %(index)d)
    got["right"] = got.get("ok") == repr(expected)
    say("REPORT", json.dumps(["parent %%d" %% n, got]))
counted, end = len(samples), time.monotonic() + 20
while len(samples) < counted + 2 and time.monotonic() < end:
    time.sleep(0.05)
say("REPORT", json.dumps(["delivering", len(samples) >= counted + 2]))
report("stop", m.streamProcessDataStop, PORT)
base.close()
say("END")
''' % {"index": INDEX, "forks": FORKS}


def run_stream_fork(name):
    family = FAMILIES[name]
    head = "TIMED = %r\nBUSY_WITHIN = %r\n" % (family.timed, 1.0 if family.own else 10.0)
    return run_script(family, head + STREAM_FORK, STREAM_LATE)


@pytest.fixture(scope="module")
def stream_outcomes(request):
    return outcomes_of(request, "family", {name: (name,) for name in FAMILIES}, run_stream_fork)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("family", list(FAMILIES))
def test_a_child_forked_during_a_stream_tick_never_uses_the_parents_connection(stream_outcomes, family):
    ended = stream_outcomes[family].result()
    got = ended.reports
    text = "reports: %s\nstderr:\n%s" % (json.dumps(got, indent=1), ended.errors)
    ended.check_clean()
    assert "Traceback" not in ended.errors, text
    own = FAMILIES[family].http or FAMILIES[family].own
    for attempt in range(FORKS):
        assert got.get("exit %d" % attempt) == 0, text  # not "hung"
        child = got["child %d" % attempt]
        if own and "ok" in child:
            assert child["right"], text  # over a connection of the child's own, or no wire
        else:
            assert refused_here(child), text
    if not FAMILIES[family].own:  # the simulator's tick holds its lock for a moment only
        assert any(got["child %d" % attempt]["held"] for attempt in range(FORKS)), text
    for n in range(2):
        assert got["parent %d" % n]["right"], text
    assert got["delivering"] is True, text
    assert "ok" in got["stop"], text


# ---- many forks, each right after a read of the parent's ---------------------------------

# The parent streams, checks events and reads on a thread of its own, all in a loop with a
# master that answers a little late, so that the master's lock is always wanted; the main
# thread reads and forks at once when its read returns, MANY_FORKS times: a stream tick or
# the reader waiting behind that read takes the lock as the read lets it go, and may not
# have the GIL back yet at the fork. Each child reads once and exits; the parent waits for
# it (CHILD_LIMIT) and stops forking after two that hang. The parent's reads and stream go
# on meanwhile.
MANY_FORKS = 50
MANY_LATE = 0.03   # the fake's replies come this late
MANY_CHECK = 0.1   # the event-check period, s

MANY_FORK = r"""
samples = []
m.streamProcessDataStart(PORT, sampleTimeMs=50, timedSampling=TIMED, callback=lambda *a: samples.append(1))
expected = m.read(PORT, %(index)d)
stop = threading.Event()
reads = {"right": 0, "wrong": []}

def read_on():
    while not stop.is_set():
        got = outcome(m.read, PORT, %(index)d)
        if got.get("ok") == repr(expected):
            reads["right"] += 1
        else:
            reads["wrong"].append(got)

reader = threading.Thread(target=read_on, name="reader")
reader.start()
ready()
forks = hung = 0
while forks < %(forks)d and hung < 2:
    got = outcome(m.read, PORT, %(index)d)
    pid = os.fork()
    if pid == 0:
        child = outcome(m.read, PORT, %(index)d)
        child["right"] = child.get("ok") == repr(expected)
        say("REPORT", json.dumps(["child %%d" %% forks, child]))
        sys.exit(0)
    if got.get("ok") != repr(expected):
        reads["wrong"].append(got)
    hung += child_gone(pid, "exit %%d" %% forks) == "hung"
    forks += 1
say("REPORT", json.dumps(["forks", forks]))
counted, end = len(samples), time.monotonic() + 20
while len(samples) < counted + 2 and time.monotonic() < end:
    time.sleep(0.05)
say("REPORT", json.dumps(["delivering", len(samples) >= counted + 2]))
stop.set()
reader.join()
say("REPORT", json.dumps(["reader", reads]))
report("stop", m.streamProcessDataStop, PORT)
base.close()
say("END")
""" % {"index": INDEX, "forks": MANY_FORKS}


def run_many_forks(name):
    family = FAMILIES[name]
    return run_script(family, "TIMED = %r\n" % family.timed + MANY_FORK, MANY_LATE, family.setup(MANY_CHECK),
                      limit=240)


@pytest.fixture(scope="module")
def many_outcomes(request):
    return outcomes_of(request, "name", {name: (name,) for name in FAMILIES}, run_many_forks)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(FAMILIES))
def test_no_child_waits_for_a_lock_that_a_parent_thread_took_at_the_fork(many_outcomes, name):
    ended = many_outcomes[name].result()
    got = ended.reports
    own = FAMILIES[name].http or FAMILIES[name].own
    forks = got.get("forks", 0)
    hung = [n for n in range(forks) if got.get("exit %d" % n) == "hung"]
    failed = {n: got.get("exit %d" % n) for n in range(forks) if got.get("exit %d" % n) not in (0, "hung")}
    wrong = {}
    for n in range(forks):
        child = got.get("child %d" % n, {})
        if not ((own and child.get("right")) or refused_here(child)):
            wrong[n] = child
    text = "%d forks, hung: %s, failed: %s, wrong reads: %s\nreports: %s\nstderr:\n%s" % (
        forks, hung, failed, json.dumps(wrong)[:3000], json.dumps(got)[:3000], ended.errors[-5000:])
    assert not hung, text
    assert not failed and not wrong, text
    assert forks == MANY_FORKS, text
    ended.check_clean()
    assert "Traceback" not in ended.errors, text
    assert got["reader"]["wrong"] == [] and got["reader"]["right"] > 0, text
    assert got["delivering"] is True, text
    assert "ok" in got["stop"], text


# ---- a child thread with the parent reader's id ---------------------------------------------

# A thread of the parent reads (the reply comes READER_LATE s late); once it is inside its
# exchange the script forks. The child starts threads, each kept alive, until one gets the
# reader's thread id; that one reads and cleans up (CLEANUPS). The parent's read lands.
READER_LATE = 4.0
MAX_THREADS = 16
CLEANUPS = {"disconnect": "m.disconnect", "close": "base.close"}

READER_FORK = r'''
expected = m.read(PORT, %(index)d)
ready()
reader = {}

def read():
    reader["ident"] = threading.get_ident()
    got = outcome(m.read, PORT, %(index)d)
    got["right"] = got.get("ok") == repr(expected)
    reader["got"] = got

thread = threading.Thread(target=read, name="reader")
thread.start()
wait_busy()
time.sleep(0.3)  # into the wait for the reply
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    slots = []

    def body(slot):
        slot["ident"] = threading.get_ident()
        slot["started"].set()
        slot["go"].wait()
        if slot["chosen"]:
            slot["read"] = outcome(m.read, PORT, %(index)d)
            slot["cleanup"] = outcome(CLEANUP)

    chosen = None
    for n in range(%(threads)d):
        slot = {"started": threading.Event(), "go": threading.Event(), "chosen": False}
        slot["thread"] = threading.Thread(target=body, args=(slot,))
        slot["thread"].start()
        slot["started"].wait()
        slots.append(slot)
        if slot["ident"] == reader["ident"]:
            chosen = slot
            break
    if chosen is not None:
        chosen["chosen"] = True
    for slot in slots:
        slot["go"].set()
        slot["thread"].join()
    say("REPORT", json.dumps(["child", {"same id": chosen is not None, "threads": len(slots),
                                        "read": chosen and chosen["read"], "cleanup": chosen and chosen["cleanup"]}]))
    sys.exit(0)
child_gone(pid, "exit")
thread.join()
say("REPORT", json.dumps(["reader", reader["got"]]))
got = outcome(m.read, PORT, %(index)d)
got["right"] = got.get("ok") == repr(expected)
say("REPORT", json.dumps(["after", got]))
base.close()
say("END")
''' % {"index": INDEX, "threads": MAX_THREADS}


def run_reader_fork(name, cleanup):
    return run_script(FAMILIES[name], "CLEANUP = %s\n" % CLEANUPS[cleanup] + READER_FORK, READER_LATE)


READER_CASES = {"%s; %s" % (name, cleanup): (name, cleanup) for name, family in FAMILIES.items() if not family.own
                for cleanup in CLEANUPS}


@pytest.fixture(scope="module")
def reader_outcomes(request):
    return outcomes_of(request, "case", READER_CASES, run_reader_fork)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("case", list(READER_CASES))
def test_a_child_thread_with_the_parent_readers_id_leaves_the_parents_exchange_alone(reader_outcomes, case):
    ended = reader_outcomes[case].result()
    got = ended.reports
    text = "reports: %s, connections %s\nstderr:\n%s" % (json.dumps(got, indent=1), ended.connections, ended.errors)
    ended.check_clean()
    assert got.get("exit") == 0, text
    child = got["child"]
    if not child["same id"]:
        pytest.skip("no thread of the child got the reader's id in %d" % child["threads"])
    assert refused_here(child["read"]) or (FAMILIES[READER_CASES[case][0]].http and "ok" in child["read"]), text
    assert "signal handler" not in child["read"].get("error", ""), text
    assert "ok" in child["cleanup"] and child["cleanup"]["took"] < PROMPT, text
    assert got["reader"]["right"], text
    assert got["after"]["right"], text
    # The parent's connection stayed open: no new one but the child's own.
    before, after = ended.connections
    if before is not None:
        assert after == before + ("ok" in child["read"]), text


# ---- a child of a parent that is not busy -----------------------------------------------

# The parent has read once (an HTTP family's pool keeps an idle connection to the master)
# and forks. The child reads: an HTTP family over a connection of its own, since the one in
# the pool is the parent's; any other fails at once, and does so before it takes any lock:
# with every lock of the master and its base driver held (by no guard of the package), a
# second read on a thread of the child is refused all the same. The parent reads next, on
# its own connection.
IDLE_FORK = r'''
expected = m.read(PORT, %(index)d)
ready()
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    got = outcome(m.read, PORT, %(index)d)
    got["right"] = got.get("ok") == repr(expected)
    say("REPORT", json.dumps(["child", got]))
    if not HTTP:
        taken = []
        for owner in (base, m):
            for value in list(vars(owner).values()):
                for lock in [value] + (list(value.values()) if isinstance(value, dict) else []):
                    if isinstance(lock, LockType) and lock.acquire(False):
                        taken.append(lock)
        late = {}
        thread = threading.Thread(target=lambda: late.update(outcome(m.read, PORT, %(index)d)), daemon=True)
        thread.start()
        thread.join(%(prompt)r)
        say("REPORT", json.dumps(["all locks held", late]))
        if thread.is_alive():
            os._exit(0)
        for lock in taken:
            lock.release()
    sys.exit(0)
child_gone(pid, "exit")
say("CHILD GONE")
sys.stdin.readline()
got = outcome(m.read, PORT, %(index)d)
got["right"] = got.get("ok") == repr(expected)
say("REPORT", json.dumps(["after", got]))
base.close()
say("END")
''' % {"index": INDEX, "prompt": PROMPT}

IDLE_CASES = {name: (name, SHORT_WAY) for name, family in FAMILIES.items() if not family.own}
IDLE_CASES.update({"%s, urllib3's path" % name: (name, URLLIB3_WAY) for name, family in FAMILIES.items()
                   if family.http})


@pytest.mark.parametrize("idle", list(IDLE_CASES))
def test_a_child_of_a_parent_that_is_not_busy_reads_on_no_connection_of_the_parents(idle):
    name, env = IDLE_CASES[idle]
    family = FAMILIES[name]
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake(0))
        script = PRELUDE + COMMON + family.script + "HTTP = %r\n" % family.http + IDLE_FORK
        run = stack.enter_context(script_run(script, fake.args, env))
        run.expect("READY", SETUP_LIMIT)
        before = counted(fake)
        run.tell()
        run.expect("CHILD", SETUP_LIMIT)
        child = counted(fake)
        run.tell()
        run.expect("END", SETUP_LIMIT)
        after = counted(fake)
        ended = exit_of(run, time.monotonic())
    got = ended.reports
    text = "reports: %s, connections %s\nstderr:\n%s" % (got, [before, child, after], ended.errors)
    ended.check_clean()
    assert got["exit"] == 0, text
    if family.http:
        assert got["child"]["right"], text
        assert child == before + 1, text  # the child's own
    else:
        assert refused_here(got["child"]), text
        assert refused_here(got["all locks held"]), text
        assert child == before, text
    assert got["after"]["right"], text
    assert after == child, text  # the parent's connection stayed open and served its read
