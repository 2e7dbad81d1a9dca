"""Scripted misbehaviour of a fake peer.

A peer answers every request normally unless a fault is scheduled for it. Faults are
queued with `script(...)` and consumed one per request, in order:

    peer.script("drop", ("delay", 0.5), None, "corrupt")

None (or "ok") answers normally. The faults:

- ("delay", seconds): wait, then answer normally;
- "drop": read the request and never answer it;
- ("split", n, pause): send the first n bytes, wait `pause` seconds (default 0.05), send the rest;
- ("truncate", n): send only the first n bytes of the answer;
- "corrupt": send the answer with its last byte inverted;
- "close": close the connection instead of answering (stream peers);
- "reset": abort the connection with a TCP reset instead of answering (stream peers);
- ("extra", data): answer normally, then send `data` as well (an unasked late reply);
- ("drip", seconds): send the answer one byte at a time, `seconds` apart (stream peers);
- ("raw", data): send `data` in place of the answer, then close the connection (HTTP peers).
"""
import collections
import threading

NAMES = ("ok", "delay", "drop", "split", "truncate", "corrupt", "close", "reset", "extra", "drip", "raw")


class Fault:
    """One scheduled fault: its name and its arguments."""

    def __init__(self, spec):
        if spec is None:
            spec = "ok"
        if isinstance(spec, str):
            spec = (spec,)
        if spec[0] not in NAMES:
            raise ValueError("unknown fault %r" % (spec[0],))
        self.name = spec[0]
        self.args = tuple(spec[1:])

    def __repr__(self):
        return "Fault(%s%s)" % (self.name, "".join(", %r" % a for a in self.args))

    def corrupt(self, reply):
        """The reply as this fault changes its bytes (delay, split and extra keep them)."""
        if self.name == "corrupt" and reply:
            return reply[:-1] + bytes([reply[-1] ^ 0xFF])
        if self.name == "truncate":
            return reply[: self.args[0]]
        return reply


class FaultScript:
    """Thread-safe queue of faults, one taken per request."""

    def __init__(self):
        self._lock = threading.Lock()
        self._queue = collections.deque()

    def script(self, *specs):
        faults = [Fault(s) for s in specs]
        with self._lock:
            self._queue.extend(faults)

    def clear(self):
        with self._lock:
            self._queue.clear()

    def next(self):
        with self._lock:
            return self._queue.popleft() if self._queue else Fault(None)
