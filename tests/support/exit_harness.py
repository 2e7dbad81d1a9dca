"""What the tests of the interpreter's exit share beyond the scripts of
tests/common/test_exit_during_exchange.py: that file's runner, prelude, fakes and limits
(taken from it, not copied), plus the pieces of scripts that go on using the package
around its exit stop, and the wait for a script's end.

    with script_run(HANDLER_FIRST + PRELUDE + ..., args) as run:
        run.expect("READY", SETUP_LIMIT)
        ...
        code, errors = exit_of(run, ended)

A script starts with HANDLER_FIRST when it has an atexit handler of its own, `after_stop()`,
that must run after the package's exit stop (handlers run in the reverse order of their
registration, so it is registered before the package is imported)."""
import contextlib
import json
import subprocess
import time

import pytest

from common.test_exit_during_exchange import (  # noqa: F401 (handed on to the exit tests)
    EXIT_LIMIT, FATAL, FINALISER_CODE, IFM_IP_LISTENER, LONG, PLAIN_END, PRELUDE, REST_MASTER, REST_TIMER,
    SETUP_LIMIT, SHORT_WAY, TMG_IP_MASTER, URLLIB3_WAY, Run, environment, ifm_ip_fake, ifm_usb_fake, rest_fake)

# The script's own atexit handler, registered before the package's import: it runs after the
# package's exit stop, in the exit's own thread. The script defines `after_stop()`.
HANDLER_FIRST = r'''
import atexit
atexit.register(lambda: after_stop())
'''

# Ctrl-C reaches the script even when the test run was started with SIGINT ignored (a
# background job of a non-interactive shell), which a child process inherits.
DEFAULT_SIGINT = r'''
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
'''

# The outcome of one call, for the test: {"ok": repr} or {"error": "Type: text",
# "driverException": whether it is one}, and the seconds it took.
OUTCOME = r'''
def outcome(call, *args):
    start = time.monotonic()
    try:
        got = {"ok": repr(call(*args))}
    except Exception as e:
        got = {"error": "%s: %s" % (type(e).__name__, e),
               "driverException": isinstance(e, Tarvosk.DriverException)}
    got["took"] = round(time.monotonic() - start, 2)
    return got

def report(name, call, *args):
    say("REPORT", json.dumps([name, outcome(call, *args)]))
'''


@contextlib.contextmanager
def namespace():
    """A network namespace of the test's own (fixed ports); the scripts started from the
    calling thread run in it."""
    from peers import netns

    yield from netns.namespace_or_skip()


@contextlib.contextmanager
def script_run(script, args, env=SHORT_WAY):
    """The script running in a subprocess (`python -P`), killed if still running at the end."""
    run = Run(script, args, environment(env))
    try:
        yield run
    finally:
        run.close()


def exit_of(run, since, limit=EXIT_LIMIT):
    """The script's exit code and error output, once it has ended; fails the test when it
    still runs `limit` seconds after `since` (monotonic)."""
    try:
        code = run.proc.wait(max(0.0, since + limit - time.monotonic()))
    except subprocess.TimeoutExpired:
        run.proc.kill()
        pytest.fail("the process still ran %s s after the script's end; stderr:\n%s" % (limit, run.errors()))
    run.reader.join(10)
    return code, run.errors()


def reports(run):
    """{name: outcome} of the script's REPORT lines (after exit_of)."""
    return dict(json.loads(line[len("REPORT "):]) for line in run.seen if line.startswith("REPORT "))


def fatal(errors):
    return [word for word in FATAL if word in errors]
