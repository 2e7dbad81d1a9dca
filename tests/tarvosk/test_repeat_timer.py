import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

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


class FakeClock:
    """time.monotonic and the timer's wait on one fake clock: a wait moves the clock by its
    time-out plus the next overshoot, a call by its duration; nothing waits for real."""

    def __init__(self, monkeypatch, passes, durations, overshoots=()):
        self.now, self.passes = 100.0, passes
        self.durations, self.overshoots = list(durations), list(overshoots)
        self.waits, self.calls = [], []
        monkeypatch.setattr(time, "monotonic", lambda: self.now)

    def wait(self, timeout):  # the timer's `finished` event
        self.waits.append(timeout)
        if len(self.waits) > self.passes:
            return True
        self.now += timeout + (self.overshoots.pop(0) if self.overshoots else 0.0)
        return False

    def set(self):
        pass

    def tick(self):
        self.calls.append(self.now)
        self.now += self.durations.pop(0) if self.durations else 0.0

    def run(self, interval, logger=None):
        t = T.RepeatTimer("fake", interval, self.tick, logger)
        t.finished = self
        t.start()
        t.join(5)
        assert not t.is_alive()


def test_wait_shortened_by_run_time_and_late_ticks_skipped(monkeypatch, capsys):
    """A call that ends after the next due time is followed at once (the shortest wait,
    0.0001 s) by the latest due tick; the ticks in between are skipped and counted."""
    clock = FakeClock(monkeypatch, 3, [0.25, 2.0, 0.0])
    clock.run(1.0, T.Logger(10))
    assert clock.waits == [1.0, 0.75, 0.0001, pytest.approx(0.9999)]
    assert clock.calls == [101.0, 102.0, pytest.approx(104.0001)]
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1
    assert out[0].endswith("DEBUG: fake callback took longer than timer period: per 1.0s, dt 2.0000s, skipped 1 tick(s)")


def test_overshooting_waits_never_add_up(monkeypatch):
    """Every wait overshoots by 2 ms and every call takes 3 ms: the n-th call still starts
    at start + n x interval plus one overshoot, not n overshoots."""
    n = 200
    clock = FakeClock(monkeypatch, n, [0.003] * n, [0.002] * n)
    clock.run(0.01)
    assert len(clock.calls) == n
    assert clock.calls == [pytest.approx(100.0 + k * 0.01 + 0.002, abs=1e-9) for k in range(1, n + 1)]


@pytest.mark.parametrize("overshoot, calls, message", [
    (0.5, [101.5, 102.0], None),  # late by less than an interval: called at once, schedule kept
    (3.5, [104.5, 104.5001, 105.0], "fake timer fell behind: per 1.0s, skipped 2 tick(s)"),
])
def test_late_wait(monkeypatch, capsys, overshoot, calls, message):
    clock = FakeClock(monkeypatch, len(calls), [], [overshoot])
    clock.run(1.0, T.Logger(10))
    assert clock.calls == [pytest.approx(c) for c in calls]
    out = capsys.readouterr().out.splitlines()
    assert [line.split("DEBUG: ")[1] for line in out] == ([message] if message else [])


def test_zero_interval_waits_the_shortest_wait(monkeypatch):
    clock = FakeClock(monkeypatch, 3, [])
    clock.run(0)
    assert clock.waits == [0.0001] * 4


def test_interpreter_exit_with_running_timers(tmp_path):
    """A script that ends with timers still running (one inside a slow call) exits cleanly."""
    code = textwrap.dedent("""
        import time
        import kestrix.base.Tarvosk as T
        calls = []
        fast = T.RepeatTimer("fast", 0.001, lambda: calls.append(1))
        slow = T.RepeatTimer("slow", 0.001, lambda: time.sleep(0.05))
        fast.start(); slow.start()
        time.sleep(0.05)
        print("calls", len(calls) > 0)
    """)
    proc = subprocess.run([sys.executable, "-P", "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    assert proc.stdout.strip() == "calls True"
