"""Small helpers of the TMG-IP tests."""
import threading
import time


class Series:
    def __init__(self):
        self.values = []

    def add(self, value):
        self.values.append(value)


class StatRecorder:
    """Stands for a statistics view: records what the drivers add."""

    def __init__(self):
        for name in ("sendReceiveDuration", "sendRepeats", "receiveDuration", "receiveRepeats",
                     "drvConnectDuration"):
            setattr(self, name, Series())


class Sender:
    """Sends datagrams every `period` seconds from a fake master until stopped."""

    def __init__(self, fake, datagram, period=0.05, source=None):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(fake, datagram, period, source), daemon=True)
        self._thread.start()

    def _run(self, fake, datagram, period, source):
        while not self._stop.wait(period):
            try:
                fake.send(datagram, source=source)
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_readable(sock, timeout=3.0):
    """Waits until a datagram waits at `sock`; False after `timeout` seconds."""
    import select

    return bool(select.select([sock], [], [], timeout)[0])


def wait_for(predicate, timeout=3.0):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True
