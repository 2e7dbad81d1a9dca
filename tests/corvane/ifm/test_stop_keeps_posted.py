"""An ifm-IP stream's stop from the main thread keeps the samples that the master posted
before it.

The master posts each sample of a stream to the driver's own callback listener, which hands
it over under the base driver's lock; the stream's tick holds that lock while its callback
runs. The stop stops the listener (nothing else is registered there: the script connects no
device): the listener serves, in order, every post that reached it before the stop's own
command, and the stop's finishing read hands those samples to the callback. So every sample
whose post the master had completed before the stop was called
reaches the callback, with a callback that works a while on each sample (WORKS) and with
none or two threads of the script's own reading the master beside it (each reads an index of
its own, answered with a value of its own, and checks that value). The posts looked at are
those the master began once the stream's start had returned: what the start meets is not
this test's matter.

Each row is a script in a child interpreter that starts and stops the stream STOPS times,
each stream running a little longer than the one before, and reports, for each stop, when
the stream's start returned and when the stop was called, and the samples its callback got;
the fake master, served by the test process (in a network namespace of the test's own: the
listener's port is fixed), records when each of its posts began and when it was completed.
A row never stalls the run: each stop comes within STEP_LIMIT, or the script's threads are
dumped and the row fails naming the stop."""
import contextlib
import json
import time

import pytest

from support.exit_script import (OWN_VALUE_READERS, step, OUTCOME, PRELUDE, SETUP_LIMIT, exit_of, ifm_ip_fake, master, namespace, script_run,
                                 table_outcomes)

WORKERS = 3
SAMPLE_MS = 100     # the stream's sample time: the master posts a sample this often
STOPS = 12          # streams started and stopped per row
RUN = 0.45          # the first stream runs this long before its stop ...
LONGER = 0.07       # ... and each next one this much longer (the stop lands at spread points of a sample)
WORKS = (0.05, 0.08, 0.12)  # the callback works this long on each sample
READS = (0x10, 0x11)  # reader i reads the index READS[i]
STEP_LIMIT = 30.0   # a stream's start, run and stop come this soon on a busy machine
END_LIMIT = 45.0    # the readers' end and base.close()

MAIN = r'''
import faulthandler, signal
faulthandler.register(signal.SIGUSR1, all_threads=True)  # the test dumps the threads of a script that hangs
REFUSED = ()  # a DriverException is the only refusal here
READS = %(reads)r
OWN = {index: repr(m.read(PORT, index)) for index in READS}  # each reader's own value, read alone
if len(set(OWN.values())) < len(OWN):
    raise SystemExit("the readers' indexes are answered alike: %%r" %% OWN)
ready()
''' + OWN_VALUE_READERS + r'''

got = []  # the counters of the samples the callback got (the master's counter is the sample's first byte)

def callback(index, times, samples):
    for sample in samples:
        got.append(sample[0] if isinstance(sample, (bytes, bytearray)) else sample >> 8)
        time.sleep(%(work)r)

readers = [threading.Thread(target=reads, args=(i,), name="reader %%d" %% i, daemon=True) for i in range(len(READS))]
for r in readers:
    r.start()
for n in range(%(stops)d):
    del got[:]
    m.streamProcessDataStart(PORT, sampleTimeMs=%(sample)d, callback=callback)
    started = time.monotonic()
    time.sleep(%(run)r + %(longer)r * n)
    stopped = time.monotonic()
    m.streamProcessDataStop(PORT)
    say("STOPPED", json.dumps({"started": started, "stopped": stopped, "got": list(got)}))
stopping.set()
for r in readers:
    r.join(10)
say("REPORT", json.dumps(["readers", {"alive": [r.name for r in readers if r.is_alive()], "foreign": foreign,
                                       "values": values}]))
report("close", base.close)
say("END")
'''


def run_case(case):
    """The row's script against a fake ifm-IP master that posts the stream's samples; gives
    the script's end, its stops and the fake's posts."""
    work, readers = case
    with contextlib.ExitStack() as stack:
        stack.enter_context(namespace())
        fake = stack.enter_context(ifm_ip_fake(0))
        peer = fake.peer
        for i, index in enumerate(READS):
            peer.model.isdu[0][index] = b"reader %d" % i
        peer.push_timers()
        script = PRELUDE + OUTCOME + master("ifm-ip", 0) + MAIN % {
            "reads": READS[:readers], "work": work, "stops": STOPS, "sample": SAMPLE_MS, "run": RUN,
            "longer": LONGER}
        run = stack.enter_context(script_run(script, fake.args))
        run.expect("READY", SETUP_LIMIT)
        run.tell()
        stops = [json.loads(step(run, "STOPPED", STEP_LIMIT, "stop %d did not come" % (n + 1)))
                 for n in range(STOPS)]
        step(run, "END", END_LIMIT, "the script hung after its stops (the readers' end, or base.close())")
        return exit_of(run, time.monotonic()), stops, list(peer.posts)


CASES = {"callback works %d ms per sample; %d reader(s)" % (work * 1000, readers): (work, readers)
         for work in WORKS for readers in (0, 2)}

outcomes = table_outcomes(CASES, run=run_case, workers=WORKERS)


def lost(stop, posts):
    """The posts that the master began once the stream's start had returned and completed
    before the stop was called, whose sample the callback did not get, each as (counter, the
    seconds from its completion to the stop's call)."""
    got = set(stop["got"])
    return [(counter, round(stop["stopped"] - done, 3)) for counter, began, done in posts
            if stop["started"] < began and done < stop["stopped"] and counter & 0xFF not in got]


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_stop_hands_over_every_sample_posted_before_it(outcomes, name):
    ended, stops, posts = outcomes[name].result()
    ended.check_clean()
    missing = {n + 1: gone for n, stop in enumerate(stops) if (gone := lost(stop, posts))}
    assert not missing, "samples posted before the stop but not handed over, by stop: %s" % missing
    assert all(stop["got"] for stop in stops), stops  # the samples were looked at
    readers = ended.reports["readers"]
    assert readers["alive"] == [] and readers["foreign"] == [], readers
    assert len(readers["values"]) == CASES[name][1] and all(readers["values"]), readers  # each reader read its own
    assert "ok" in ended.reports["close"], ended.reports["close"]
