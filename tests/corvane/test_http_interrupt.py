"""Ctrl-C or a script's own time limit (a SIGALRM handler's TimeoutError) during an HTTP
request of a master exchange: the request ends at once with the signal's exception on either
HTTP way, however late the master's reply would come, nothing is sent again, and the
interrupt is never lost in the clean-up of the request's connection."""
import os
import signal
import subprocess
import time

import pytest

from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, RawHttpPeer
from support.child import command, environment, run_to_end

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The first exchange is answered at once, so that the second finds a kept-alive connection
# (the short way serves only such requests); "go" is printed just before the second starts.
# The drivers keep their time-outs (10 s): a reply 30 s late outlasts the request. SIGALRM's
# handler raises the script's own time limit, a TimeoutError that is not the socket's.
SCRIPT = r'''
import signal, sys, time
sys.path.insert(0, sys.argv[1])
import kestrix.base._Corvane as C
from support.api import install_api

install_api(0)
family, netloc = sys.argv[2], sys.argv[3]


class Limit(TimeoutError):
    pass


def limit(*args):
    raise Limit("the script's own time limit")


signal.signal(signal.SIGALRM, limit)
if family == "rest":
    base = C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})
    exchange = lambda: base._sendRcv(netloc, "/iolink/v1/gateway/identification", None)
else:
    base = C.IfmIpBaseDriver(None, {})
    exchange = lambda: base._sendRcv(netloc, '{"code": "request", "adr": "/getdatamulti"}')
try:
    exchange()
    print("go", flush=True)
    start = time.monotonic()
    try:
        exchange()
        print("answered", flush=True)
    except (KeyboardInterrupt, Limit) as e:
        print("interrupted %s %.3f" % (type(e).__name__, time.monotonic() - start), flush=True)
finally:
    base.close()
'''

FAMILIES = {"rest": "127.0.20.44", "ifm": "127.0.30.44"}
SIGNALS = {"Ctrl-C": (signal.SIGINT, "KeyboardInterrupt"), "time limit": (signal.SIGALRM, "Limit")}


@pytest.mark.parametrize("short_way", [None, "0"], ids=["short way", "urllib3's path"])
@pytest.mark.parametrize("late", [5, 30])
@pytest.mark.parametrize("how", list(SIGNALS))
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_a_signal_ends_a_request_whose_reply_is_late(loopback_only, family, how, late, short_way):  # noqa: F811
    def answer(request, index):
        return OK if index == 0 else [("sleep", late), OK]

    env = environment({"KX_HTTP_SHORT_WAY": short_way})
    with RawHttpPeer(FAMILIES[family], answer) as peer:
        # the script counts on Ctrl-C whatever way this run was started (command() puts it back)
        child = subprocess.Popen(command(SCRIPT, TESTS, family, peer.netloc), env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "go\n"
            time.sleep(0.5)
            child.send_signal(SIGNALS[how][0])
            out, err = child.communicate(timeout=90)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
    assert child.returncode == 0, err
    assert out.startswith("interrupted %s " % SIGNALS[how][1]), (out, err)
    assert float(out.split()[2]) < 3.0  # about 0.5 s; generous for a loaded machine
    assert len(peer.requests) == 2, peer.requests  # the interrupted request was not sent again
    assert "Exception ignored" not in err, err


# A signal handler that uses the driver, run while the driver closes pools: when the driver
# closes its manager (close, a new time-out of ifm), at the end of a discovery (the pool of a
# probed host that is no master) and at the end of a request that a close() left the pools
# to. Ctrl-C comes as the first of their kept-alive connections is being closed, on the main
# thread; the handler makes a request to another master, or closes the driver and exits.
HANDLER_SCRIPT = r'''
import signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import urllib3.connection as connection
import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from support.api import install_api

install_api(0)
where, action, first, second = sys.argv[2:6]
if where == "new time-out":
    base = C.IfmIpBaseDriver(None, {})
else:
    base = C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})


def handler(*args):
    if action == "request":
        try:
            print("handler got", base.getHttp(second + "/handler", None).data.decode(), flush=True)
        except Tarvosk.DriverException as e:  # the driver was closed while the interrupted call went on
            print("handler refused:", "the base driver was closed while this call was in progress" in str(e),
                  flush=True)
    else:
        base.close()
        print("handler closed", flush=True)
        sys.exit(0)


close = connection.HTTPConnection.close
fired = []


def ctrl_c_meanwhile(conn):
    if threading.current_thread() is threading.main_thread() and conn.sock is not None and not fired:
        fired.append(conn)
        print("ctrl-c", flush=True)
        signal.raise_signal(signal.SIGINT)
    close(conn)


signal.signal(signal.SIGINT, handler)
if where != "discovery":
    base.getHttp(first + "/warm", None)
connection.HTTPConnection.close = ctrl_c_meanwhile
if where == "close":
    base.close()
elif where == "new time-out":
    base.refreshOptions({"timeout": 3})
elif where == "discovery":
    def probe(address, stat=None, *args):  # no master there, but a pool for its address
        base.getHttp(first + "/probe", None)
        return None
    base.getMasterInfo = probe
    base.discover("127.0.20.49")
else:  # "request end": closed while the request waits for its reply
    def close_meanwhile():
        while not getattr(base._http, "_kxRequests", 0):  # the request is counted on its pool manager
            time.sleep(0.01)
        base.close()
    closer = threading.Thread(target=close_meanwhile)
    closer.start()
    base.getHttp(first + "/slow", None)
    closer.join()
print("done", flush=True)
'''


@pytest.mark.parametrize("short_way", [None, "0"], ids=["short way", "urllib3's path"])
@pytest.mark.parametrize("action", ["request", "close"])
@pytest.mark.parametrize("where", ["close", "new time-out", "discovery", "request end"])
def test_a_signal_handler_uses_the_driver_while_it_closes_pools(loopback_only, where, action, short_way):  # noqa: F811
    def answer(request, index):
        return [("sleep", 1.5), OK] if request.startswith(b"GET /slow ") else OK

    env = environment({"KX_HTTP_SHORT_WAY": short_way})
    with RawHttpPeer("127.0.20.47", answer) as first, RawHttpPeer("127.0.20.48", answer) as second:
        code, out, err = run_to_end(command(HANDLER_SCRIPT, TESTS, where, action, first.netloc, second.netloc), env,
                                    20, "the handler waited for ever")
    assert code == 0, err
    if action == "close":
        expected = ["handler closed"]
    elif where == "request end":
        # Another thread closed the driver while the main thread's request was in progress:
        # the handler's request, made inside that request, is refused at once and not sent.
        expected = ["handler refused: True", "done"]
    else:
        expected = ['handler got {"v": 1}', "done"]
    assert out.splitlines() == ["ctrl-c"] + expected, (out, err)
    assert "Exception ignored" not in err, err
