"""HTTP requests at interpreter exit, in a script run in a subprocess against a fake served by
the test process, with the exit scripts' runner and prelude (support.exit_script).

- A RepeatTimer of the script's own polls a host through Tarvosk's shared pool
  (Tarvosk.httpGet); the host accepts and never answers. The exit ends the request's
  connection as it ends the drivers' ones: the process is gone soon after the script's end,
  not once the GET's own time-out (10 s) has passed.
- The script's atexit handler, registered before its first request, talks to a master
  through a driver. urllib3 empties the queue of every pool's idle connections from an exit
  hook of its own, made with the first pool and so run before that handler: the handler's
  request must still reach the master, not wait for a free connection that never comes."""
import socket
import time

import pytest

from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, RawHttpPeer
from support.exit_script import PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, exit_of, plain_end, script_run

# The process is gone this soon after the script's last line: below the GET's own time-out
# and below the 6 s and more that an exit waiting for the GET takes.
EXIT_LIMIT = 6.0

# The GET waits on a connection that the host accepted and never answers.
SHARED_POOL_TIMER = r'''
def poll():
    try:
        Tarvosk.httpGet("http://%s/status" % ARGS["host"])
    except Exception:
        pass
Tarvosk.RepeatTimer("poller", 0.05, poll).start()
''' + plain_end(1.0)  # the first GET is waiting by then

DRIVERS = {
    "rest": ('C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})',
             'base._sendRcv(ARGS["master"], "/iolink/v1/gateway/identification", None)'),
    "ifm": ('C.IfmIpBaseDriver(None, {})',
            '''base._sendRcv(ARGS["master"], '{"code": "request", "adr": "/getdatamulti"}')'''),
}

# The handler is registered after the package's import (so it runs before the package's exit
# stop) and before the driver makes its first pool.
ATEXIT_REQUEST = r'''
def cleanup():
    reply = %(exchange)s
    say("CLEANUP", reply.decode() if isinstance(reply, bytes) else reply)
atexit.register(cleanup)
base = %(make)s
%(exchange)s
say("END")
'''


def run(script, args, env=SHORT_WAY):
    """Runs the script (after the prelude) until its process is gone, which must be within
    EXIT_LIMIT seconds of its END line, with code 0 and no fatal error; its output lines
    and error output."""
    with script_run(PRELUDE + script, args, env) as child:
        child.expect("END", SETUP_LIMIT)
        ended = exit_of(child, time.monotonic(), EXIT_LIMIT)
    ended.check_clean()
    return ended.seen, ended.errors


@pytest.fixture
def silent_host(loopback_only):  # noqa: F811
    """A host that accepts connections (its backlog does) and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.2.60", 0))
        listener.listen(8)
        yield "%s:%d" % listener.getsockname()


def test_a_timer_polling_through_the_shared_pool_lets_the_exit_end_its_request(silent_host):
    out, err = run(SHARED_POOL_TIMER, {"host": silent_host})
    # the prelude's exit hook finds none of the package's threads (the poller) left
    assert out == ["END", "LEFT []"], (out, err)


@pytest.mark.parametrize("way", [SHORT_WAY, URLLIB3_WAY], ids=["short way", "urllib3's path"])
@pytest.mark.parametrize("family", sorted(DRIVERS))
def test_an_atexit_handler_registered_before_the_first_request_reaches_the_master(loopback_only, family,  # noqa: F811
                                                                                   way):
    make, exchange = DRIVERS[family]
    with RawHttpPeer("127.0.%d.61" % (20 if family == "rest" else 30), lambda request, index: OK) as peer:
        out, err = run(ATEXIT_REQUEST % {"make": make, "exchange": exchange}, {"master": peer.netloc}, way)
    assert out[-2:] == ['CLEANUP {"v": 1}', "LEFT []"], (out, err)
    assert len(peer.requests) == 2
