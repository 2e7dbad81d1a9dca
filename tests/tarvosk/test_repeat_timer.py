import re
import threading
import time

import kestrix.base.Tarvosk as T


def wait_for(cond, limit=5.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.005)
    return False


def test_calls_until_cancelled():
    calls = []
    t = T.RepeatTimer("EventTimer (x)", 0.01, lambda a, b=0: calls.append((a, b)), None, (1,), {"b": 2})
    assert isinstance(t, threading.Thread) and t.name == "EventTimer (x)" and t.daemon
    t.start()
    assert wait_for(lambda: len(calls) >= 3)
    t.cancel()
    t.join(2)
    assert not t.is_alive()
    n = len(calls)
    time.sleep(0.05)
    assert len(calls) == n and calls[0] == (1, 2)


def test_cancel_does_not_wait_for_running_call():
    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        release.wait(5)

    t = T.RepeatTimer("slow", 0.001, slow)
    t.start()
    assert started.wait(2)
    t.cancel()  # returns at once while the call runs
    assert t.is_alive()
    release.set()
    t.join(2)
    assert not t.is_alive()


def test_failing_call_is_logged_and_timer_goes_on(capsys):
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) == 1:
            raise ValueError("bad port 9")

    t = T.RepeatTimer("StreamTimer (a)", 0.005, flaky, T.Logger(3))
    t.start()
    assert wait_for(lambda: len(calls) >= 3)
    t.cancel()
    t.join(2)
    out = capsys.readouterr().out
    assert "ERROR: StreamTimer (a) callback failed: bad port 9" in out


def test_overrun_reported_at_periodic_debug(capsys):
    calls = []
    t = T.RepeatTimer("late", 0.001, lambda: (calls.append(1), time.sleep(0.01)), T.Logger(10))
    t.start()
    assert wait_for(lambda: len(calls) >= 2)
    t.cancel()
    t.join(2)
    assert re.search(r"DEBUG: late callback took longer than timer period: per 0\.001s, dt \d+\.\d+",
                     capsys.readouterr().out)


def test_waits_one_interval_before_first_call():
    calls = []
    t = T.RepeatTimer("first", 5.0, lambda: calls.append(1))
    t.start()
    time.sleep(0.05)
    t.cancel()
    t.join(2)
    assert calls == [] and not t.is_alive()


def test_wait_shortened_by_run_time(monkeypatch, capsys):
    """Waits are the interval less the call's run time, at least 0.0001 s (fake clock, no real waiting)."""

    class Waits:
        def __init__(self, passes):
            self.passes, self.waits = passes, []

        def wait(self, timeout):
            self.waits.append(timeout)
            return len(self.waits) > self.passes

        def set(self):
            pass

    clock = [100.0]
    durations = [0.25, 2.0, 0.0]
    monkeypatch.setattr(time, "monotonic", lambda: clock[0])

    def tick():
        clock[0] += durations.pop(0)

    t = T.RepeatTimer("fake", 1.0, tick, T.Logger(10))
    t.finished = Waits(3)
    t.start()
    t.join(5)
    assert not t.is_alive() and durations == []
    assert t.finished.waits == [1.0, 0.75, 0.0001, 1.0]
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].endswith("DEBUG: fake callback took longer than timer period: per 1.0s, dt 2.0000s")
