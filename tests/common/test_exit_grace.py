"""The exit stop's grace belongs to the exchanges in flight as a whole, whatever they do in
it, new connections included: a script ends while a call of a thread of its own (a
RepeatTimer tick, or a plain daemon thread) waits for the first reply of a REST master that
answers its first request 0.3 s late, and the call goes on past that reply within the grace
(the rest of it is quick, so it ends well inside the grace on a busy machine too):

- "two ports": `readProcessData([0, 1], None)`; both values come, and the master receives
  both requests on the connection made before the script's end (no new one);
- "a second master": a read of the first master, then a connect to a second master and a
  read of it; that connect opens a new connection during the grace, which must work. (Only
  from a tick: a plain thread between two calls is outside the package, and refused.)

Both HTTP ways (the short way and urllib3's path). The script's scripts run with the exit
scripts' runner and prelude (support.exit_script), at once, a few at a time."""
import contextlib

import pytest

from support.exit_script import (
    OUTCOME, SHORT_WAY, URLLIB3_WAY, Case, Fake, master, plain_end, rest_fake, table_outcomes)

LATE_BY = 0.3  # the first master answers its first request after READY this late

# The call, in a thread of the script's: it says when it has begun, and the script ends
# just after that, while the call's first request waits for its reply.
CALLS = {
    "two ports": r'''
def call():
    report("read", m.readProcessData, [0, 1], None)
''',
    "a second master": r'''
def call():
    report("read", m.readProcessData, 0, None)
    def second():
        other = base.getMaster(ARGS["second"], {"REST-IP": {"eventCheckPeriod": 0}}, connect=True)
        return other.readProcessData(0, None)
    report("second", second)
''',
}

CALLERS = {
    "timer tick": r'''
begun = threading.Event()
def tick():
    if not begun.is_set():
        begun.set()
        call()
ready()
Tarvosk.RepeatTimer("reader", 0.05, tick).start()
''',
    "daemon thread": r'''
begun = threading.Event()
def run():
    begun.set()
    call()
ready()
threading.Thread(target=run, name="reader", daemon=True).start()
''',
}

END = r'''
begun.wait(10)
time.sleep(0.2)  # the call is inside, its first request waits for its reply
''' + plain_end(0)

WAYS = {"short way": SHORT_WAY, "urllib3's path": URLLIB3_WAY}


@contextlib.contextmanager
def two_masters(first, second):
    """Two REST masters: the first one answers its first request after READY LATE_BY s late
    and the others at once, the second one is prompt (and unconnected until the call
    connects it); the Fake counts the first master's connections at READY (`at_ready`)."""
    with rest_fake(LATE_BY, first) as one, rest_fake(host=second) as two:
        at_ready = []

        def slow(info):
            at_ready.append(one.peer.peer.connections)
            one.peer.peer.script(("delay", LATE_BY))
        fake = Fake(dict(one.args, second=two.args["target"]), slow, peer=one.peer)
        fake.second, fake.at_ready = two.peer, at_ready
        yield fake


class GraceCase(Case):
    def __init__(self, call, caller, env, first, second):
        self.masters = None
        super().__init__(lambda: self._fake(first, second),
                         OUTCOME + master("rest", 0) + CALLS[call] + CALLERS[caller], end=END, env=env)

    @contextlib.contextmanager
    def _fake(self, first, second):
        with two_masters(first, second) as fake:
            self.masters = fake
            yield fake


def cases():
    out = {}
    combinations = [(c, r, w) for c in CALLS for r in CALLERS for w in WAYS
                    if not (c == "a second master" and r == "daemon thread")]
    for n, (call, caller, way) in enumerate(combinations):
        # each case its own pair of addresses (the scripts run at once)
        out["%s; %s; %s" % (call, caller, way)] = GraceCase(call, caller, WAYS[way], "127.0.20.%d" % (100 + 2 * n),
                                                            "127.0.20.%d" % (101 + 2 * n))
    return out


CASES = cases()
outcomes = table_outcomes(CASES)


@pytest.mark.timeout(300)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_the_call_in_flight_at_exit_gets_the_whole_grace(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()
    got, fake = ended.reports, CASES[name].masters
    detail = "reports: %s; stderr:\n%s" % (got, ended.errors)
    if name.startswith("two ports"):
        reads = [r for r in fake.peer.requests("GET") if "processdata" in r.path]
        assert len(reads) == 2, detail
        # A plain thread's report comes after its call has left the package: the stop does
        # not wait for that, and finalisation may cut it off. A tick's report comes first.
        if "read" in got or "daemon thread" not in name:
            assert "ok" in got.get("read", {}), detail
            assert len(eval(got["read"]["ok"])) == 2, detail
        # the connection made before the script's end carries both requests
        assert fake.peer.peer.connections == fake.at_ready[0], detail
    else:
        assert "ok" in got.get("read", {}) and "ok" in got.get("second", {}), detail
        assert [r for r in fake.second.requests("GET") if "processdata" in r.path], detail
