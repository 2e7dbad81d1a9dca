"""What the benchmark scripts share: the path to the test stand-ins and fake peers, the
timing helpers and the table of figures with their goals and the summary line."""
import os
import sys
import time

# numpy (loaded with the framework for live plots) starts OpenBLAS threads that spin on the
# cores the measured threads need; the benchmarks use none of its linear algebra.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)  # support/ (API and device-object stand-ins) and peers/ (fake masters)


def best(call, count, rounds=5):
    """The shortest mean time of one call (s) over `rounds` rounds of `count` calls."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(count):
            call()
        times.append((time.perf_counter() - start) / count)
    return min(times)


def alternating(calls, count, rounds=7):
    """The best mean time of each of several calls, their rounds interleaved so that load on
    the machine hits them alike; returns the times in the order of `calls`."""
    times = [[] for _ in calls]
    for _ in range(rounds):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            for _ in range(count):
                call()
            times[i].append((time.perf_counter() - start) / count)
    return [min(t) for t in times]


class Goals:
    """Figures with their goals; `summary()` prints the last line and gives the exit code."""

    def __init__(self, script):
        self.script, self.missed, self.count = script, [], 0

    def check(self, label, value, goal, at_least=True, fmt="%.2f", detail=""):
        self.count += 1
        ok = value >= goal if at_least else value <= goal
        if not ok:
            self.missed.append(label)
        print("%-46s %s  (goal %s %s)  %s%s" % (label, fmt % value, ">=" if at_least else "<=", fmt % goal,
                                                 "ok" if ok else "MISSED", "  " + detail if detail else ""))
        return ok

    def within(self, label, value, low, high, fmt="%.2f", detail=""):
        """A figure whose goal is a range, `low` to `high`."""
        self.count += 1
        ok = low <= value <= high
        if not ok:
            self.missed.append(label)
        print("%-46s %s  (goal %s-%s)  %s%s" % (label, fmt % value, fmt % low, fmt % high, "ok" if ok else "MISSED",
                                               "  " + detail if detail else ""))
        return ok

    def info(self, label, value, fmt="%.2f", detail=""):
        """A figure printed for information: no goal, not counted."""
        print("%-46s %s  (no goal)%s" % (label, fmt % value, "  " + detail if detail else ""))

    def summary(self):
        if self.missed:
            print("%s: %d of %d goals missed: %s" % (self.script, len(self.missed), self.count,
                                                     "; ".join(self.missed)))
            return 1
        print("%s: all %d goals met" % (self.script, self.count))
        return 0
