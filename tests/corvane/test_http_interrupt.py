"""Ctrl-C during an HTTP request of a master exchange: the request ends at once with
KeyboardInterrupt on either HTTP way, however late the master's reply would come, and the
interrupt is never lost in the clean-up of the request's connection."""
import os
import signal
import subprocess
import time

import pytest

from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, RawHttpPeer
from support.child import command, environment

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The first exchange is answered at once, so that the second finds a kept-alive connection
# (the short way serves only such requests); "go" is printed just before the second starts.
# The drivers keep their time-outs (10 s): a reply 30 s late outlasts the request.
SCRIPT = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
import kestrix.base._Corvane as C
from support.api import install_api

install_api(0)
family, netloc = sys.argv[2], sys.argv[3]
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
    except KeyboardInterrupt:
        print("interrupted %.3f" % (time.monotonic() - start), flush=True)
finally:
    base.close()
'''

FAMILIES = {"rest": "127.0.20.44", "ifm": "127.0.30.44"}


@pytest.mark.parametrize("short_way", [None, "0"], ids=["short way", "urllib3's path"])
@pytest.mark.parametrize("late", [5, 30])
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_ctrl_c_ends_a_request_whose_reply_is_late(loopback_only, family, late, short_way):  # noqa: F811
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
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=90)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
    assert child.returncode == 0, err
    assert out.startswith("interrupted "), (out, err)
    assert float(out.split()[1]) < 3.0  # about 0.5 s; generous for a loaded machine
    assert "Exception ignored" not in err, err
