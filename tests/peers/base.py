"""What every fake peer shares: its address, its fault script and its use as a context
manager that stops it."""
import time

from .faults import FaultScript


class Peer:
    address = None

    def __init__(self):
        self.faults = FaultScript()

    @property
    def host(self):
        return self.address[0]

    @property
    def port(self):
        return self.address[1]

    def script(self, *faults):
        """Queues faults for the next requests, one each (see faults.py)."""
        self.faults.script(*faults)

    def wait(self, predicate, timeout=5.0):
        """Waits until `predicate()` holds (the peer works in threads of its own); true when it does."""
        end = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > end:
                return False
            time.sleep(0.01)
        return True

    def stop(self):
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
