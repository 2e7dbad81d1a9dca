"""Scripts that tests run in a child interpreter (`python -P -c`): the command line, the
environment, and the lines each script begins with, so that what a child does never
depends on how the test run itself was started.

A shell starts a background job (`pytest ... &` in a script, `nohup`) with SIGINT
ignored, and an ignored signal stays ignored in every child: Python then installs no
handler of its own, so Ctrl-C (SIGINT) does nothing. Popen's `restore_signals` puts back
only SIGPIPE and SIGXFSZ, and a signal blocked in the run's mask stays blocked as well, so
the child puts Python's own Ctrl-C handler back itself before anything else. A child that
may crash (a faulty build) leaves no core file in whatever folder it runs in."""
import os
import sys

START = r'''
import resource as _resource, signal as _signal
_signal.signal(_signal.SIGINT, _signal.default_int_handler)
_signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT})
_resource.setrlimit(_resource.RLIMIT_CORE, (0, 0))
del _resource, _signal
'''


def command(script, *args):
    """The command line that runs `script` (with START in front) with the arguments `args`."""
    return [sys.executable, "-P", "-c", START + script] + [str(a) for a in args]


def environment(changes=None):
    """The test run's environment with `changes` (a value None takes the variable out)."""
    env = dict(os.environ)
    for key, value in (changes or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_to_end(args, env, timeout, hung):
    """Runs the command line `args` to its end: (returncode, stdout, stderr). A child still
    running after `timeout` seconds is killed, and the test fails with `hung` and its output."""
    import pytest
    import subprocess

    child = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail("%s; output %r; stderr:\n%s" % (hung, out, err[-3000:]))
    return child.returncode, out, err
