"""The fixed local UDP ports that base drivers bind with sharing (TMG-IP and Balluff 2000,
IQ2-IP 30718): a base driver's start never makes another program's shared bind of the port
fail, while another program binds it in a loop or makes base drivers of the same family at
the same time; the warning that another program holds the port stays as it was.

Everything runs in a network namespace of the test's own: the ports are fixed."""
import json

import pytest

from peers import netns
from peers.udp import held_port_warning
from support import exit_script as ES

SECONDS = 3.0  # how long the programs go on at the same time

# The base drivers of the families, their shared local port and the options of a start that
# looks for no host interface. Balluff masters run under the TMG-IP base driver.
FAMILIES = [
    pytest.param("TmgIpBaseDriver", "TMG-IP", 2000, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]},
                 id="TMG-IP and Balluff"),
    pytest.param("Iq2IpBaseDriver", "IQ2-IP", 30718, {"interfaces": ["127.0.50.1"], "netmask": "/8"}, id="IQ2-IP"),
]

# Another program: its work on the port in a loop for ARGS["seconds"] from the test's word on
# (a base driver made and closed, or a socket bound with sharing and closed), then one RESULT
# line: {"done": how many times, "failed": how many failed, "first": the first errors}. The drivers' warnings come before.
PROGRAM = r'''
import json, socket, sys, time
sys.path.insert(0, sys.argv[1])
ARGS = json.loads(sys.argv[2])
if ARGS["does"] == "make":
    import kestrix.base._Corvane as C
    from support.api import install_api
    install_api(2)  # warnings
    make = getattr(C, ARGS["driver"])

    def once():
        make(options=ARGS["options"]).close()
else:
    def once():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            s.bind(("", ARGS["port"]))
        finally:
            s.close()
print("READY", flush=True)
sys.stdin.readline()
done, failed = 0, []
end = time.monotonic() + ARGS["seconds"]
while time.monotonic() < end:
    try:
        once()
        done += 1
    except Exception as e:
        failed.append("%s: %s" % (type(e).__name__, e))
print("RESULT", json.dumps({"done": done, "failed": len(failed), "first": failed[:3]}), flush=True)
'''


@pytest.fixture
def ns():
    yield from netns.namespace_or_skip()


@pytest.mark.parametrize("others", [
    pytest.param(("bind", "make"), id="a program binding the port in a loop"),
    pytest.param(("make", "make"), id="two programs making base drivers"),
])
@pytest.mark.parametrize("driver, name, port, options", FAMILIES)
def test_starts_beside_another_program_never_fail(ns, driver, name, port, options, others):
    """Two programs work on the port at the same time: no bind and no start fails; a start
    while the other program's base driver holds the port says so."""
    args = {"driver": driver, "port": port, "options": options, "seconds": SECONDS}
    with ES.script_run(PROGRAM, dict(args, does=others[0]), env=None) as one, \
            ES.script_run(PROGRAM, dict(args, does=others[1]), env=None) as two:
        runs = (one, two)
        for run in runs:
            run.expect("READY", ES.SETUP_LIMIT)
        for run in runs:
            run.tell()
        results = [json.loads(run.expect("RESULT", SECONDS + ES.SETUP_LIMIT)) for run in runs]
        warned = sum(held_port_warning(name, port) in line for run in runs for line in run.seen)
    for does, result in zip(others, results):
        assert result["failed"] == 0, "%s: %s" % (does, result)
        assert result["done"] > 0, "%s: %s" % (does, result)
    if others == ("make", "make"):
        assert warned > 0, "no start was told that the other program holds the port"
