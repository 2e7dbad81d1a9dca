"""The fixture `no_fd_left`: the test leaves no file descriptor of the process open."""
import gc
import os
import time

import pytest


def open_fds():
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:  # the listing's own descriptor
            pass
    return fds


def assert_none_opened_since(before):
    """No descriptor is open now that was not open in `before` (waits a moment for them to go)."""
    end = time.monotonic() + 5
    while open_fds().items() - before.items() and time.monotonic() < end:
        gc.collect()  # a failed reply's file object keeps its socket's descriptor until collected
        time.sleep(0.02)
    left = open_fds().items() - before.items()
    assert not left, sorted(left)


@pytest.fixture
def no_fd_left():
    """Torn down after the peers and drivers of the test: their descriptors are closed."""
    before = open_fds()
    yield
    assert_none_opened_since(before)
