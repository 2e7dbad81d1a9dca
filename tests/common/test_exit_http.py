"""HTTP requests at interpreter exit, in a script run in a subprocess against a fake served by
the test process.

- A RepeatTimer of the script's own polls a host through Tarvosk's shared pool
  (Tarvosk.httpGet); the host accepts and never answers. The exit ends the request's
  connection as it ends the drivers' ones: the process is gone soon after the script's end,
  not once the GET's own time-out (10 s) has passed.
- The script's atexit handler, registered before its first request, talks to a master
  through a driver. urllib3 empties the queue of every pool's idle connections from an exit
  hook of its own, made with the first pool and so run before that handler: the handler's
  request must still reach the master, not wait for a free connection that never comes."""
import json
import os
import socket
import subprocess
import sys
import time

import pytest

from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, RawHttpPeer

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

EXIT_LIMIT = 6.0    # the process is gone this soon after the script's last line
SETUP_LIMIT = 40.0  # imports and first requests on a busy machine

FATAL = ("Fatal Python error", "terminate called", "Segmentation fault", "Aborted")

PRELUDE = r'''
import atexit, json, sys, time
sys.path.insert(0, sys.argv[1])
ARGS = json.loads(sys.argv[2])
import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as C
from support.api import install_api
install_api(0)

def say(*words):
    print(*words, flush=True)
'''

# The GET waits on a connection that the host accepted and never answers.
SHARED_POOL_TIMER = r'''
def poll():
    try:
        Tarvosk.httpGet("http://%s/status" % ARGS["host"])
    except Exception:
        pass
Tarvosk.RepeatTimer("poller", 0.05, poll).start()
time.sleep(1.0)  # the first GET is waiting by now
say("END")
'''

DRIVERS = {
    "rest": ('C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})',
             'base._sendRcv(ARGS["master"], "/iolink/v1/gateway/identification", None)'),
    "ifm": ('C.IfmIpBaseDriver(None, {})',
            '''base._sendRcv(ARGS["master"], '{"code": "request", "adr": "/getdatamulti"}')'''),
}

# The handler is registered before the driver makes its first pool.
ATEXIT_REQUEST = r'''
def cleanup():
    reply = %(exchange)s
    say("CLEANUP", reply.decode() if isinstance(reply, bytes) else reply)
atexit.register(cleanup)
base = %(make)s
%(exchange)s
say("END")
'''


def environment(short_way):
    env = dict(os.environ)
    env.pop("KX_HTTP_SHORT_WAY", None)
    if not short_way:
        env["KX_HTTP_SHORT_WAY"] = "0"
    return env


def run(script, args, short_way=True):
    """Runs the script, which must end with code 0, no fatal error, and within EXIT_LIMIT
    seconds of its END line; its output lines and error output."""
    proc = subprocess.Popen([sys.executable, "-P", "-c", PRELUDE + script, TESTS, json.dumps(args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment(short_way))
    try:
        start = time.monotonic()
        lines = []
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("END") or time.monotonic() - start > SETUP_LIMIT:
                break
        assert lines and lines[-1] == "END", (lines, proc.stderr.read() if proc.poll() is not None else "")
        try:
            out, err = proc.communicate(timeout=EXIT_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            pytest.fail("the process still ran %s s after the script's end; output %r; stderr:\n%s"
                        % (EXIT_LIMIT, lines + out.splitlines(), err))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    for word in FATAL:
        assert word not in err, err
    assert proc.returncode == 0, err
    return lines + out.splitlines(), err


@pytest.fixture
def silent_host(loopback_only):  # noqa: F811
    """A host that accepts connections (its backlog does) and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.2.60", 0))
        listener.listen(8)
        yield "%s:%d" % listener.getsockname()


def test_a_timer_polling_through_the_shared_pool_lets_the_exit_end_its_request(silent_host):
    out, err = run(SHARED_POOL_TIMER, {"host": silent_host})
    assert out == ["END"], (out, err)


@pytest.mark.parametrize("short_way", [True, False], ids=["short way", "urllib3's path"])
@pytest.mark.parametrize("family", sorted(DRIVERS))
def test_an_atexit_handler_registered_before_the_first_request_reaches_the_master(loopback_only, family,  # noqa: F811
                                                                                   short_way):
    make, exchange = DRIVERS[family]
    with RawHttpPeer("127.0.%d.61" % (20 if family == "rest" else 30), lambda request, index: OK) as peer:
        out, err = run(ATEXIT_REQUEST % {"make": make, "exchange": exchange}, {"master": peer.netloc},
                             short_way)
    assert out[-1] == 'CLEANUP {"v": 1}', (out, err)
    assert len(peer.requests) == 2
