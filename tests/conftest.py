import os
import signal
import sys
import threading

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT + "/tests" not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, "tests"))
os.environ.setdefault("MPLBACKEND", "Agg")
# A run started with SIGCHLD ignored (a parent shell's `trap '' CHLD`, some supervisors)
# loses its children's exit status: the kernel reaps them at once, and Popen.wait() reads
# code 0 for a child that crashed. The tests that check how a child ended take the default
# disposition back.
signal.signal(signal.SIGCHLD, signal.SIG_DFL)


@pytest.fixture
def api():
    """A fresh API stand-in registered as the registry's API object, removed afterwards."""
    from support.api import install_api
    import kestrix.base.Tarvosk as Tarvosk

    manager = getattr(Tarvosk, "CommonDriverManager", None)
    old = getattr(manager, "iodd", None) if manager is not None else None
    obj = install_api(level=11)
    yield obj
    if manager is not None:
        manager.iodd = old


@pytest.fixture
def no_api():
    """No API object in the registry for the test (the previous one is restored)."""
    import kestrix.base.Tarvosk as Tarvosk

    old = Tarvosk.CommonDriverManager.iodd
    Tarvosk.CommonDriverManager.iodd = None
    yield
    Tarvosk.CommonDriverManager.iodd = old


@pytest.fixture(autouse=True)
def no_stray_threads():
    """Every thread a test starts must be stopped by the end of the test."""
    before = set(threading.enumerate())
    yield
    deadline = 50
    import time

    for _ in range(deadline):
        extra = [t for t in threading.enumerate() if t not in before and t.is_alive()]
        if not extra:
            return
        time.sleep(0.05)
    pytest.fail("threads left running: %s" % [t.name for t in extra])


def pytest_collection_modifyitems(config, items):
    """In a parallel run (pytest-xdist, `--dist loadgroup`), the tests of a module that share a
    module-scoped fixture stay on one worker: such a fixture (a table whose scripts all run at
    its first use, for every test of the module that the session collected) would otherwise
    run its whole table again on each worker that gets one of those tests."""
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        if info is None:
            continue
        if any(d.scope == "module" for defs in info.name2fixturedefs.values() for d in defs):
            item.add_marker(pytest.mark.xdist_group(item.nodeid.split("::")[0]))
