"""The end-to-end example of examples/main.py: the whole simulated stack, with and without a
device description."""
import importlib.util
import os
import subprocess
import sys

import pytest

from kestrix.base import _Quellin

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN = os.path.join(ROOT, "examples", "main.py")


@pytest.fixture
def example(api, monkeypatch):
    """The example module; the API object and the global statistics are restored afterwards."""
    monkeypatch.setattr(_Quellin.IoddBaseDriver, "globalStat", _Quellin.IoddBaseDriver.globalStat)
    spec = importlib.util.spec_from_file_location("kestrix_example_main", MAIN)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


EXPECTED = {
    "described": [
        "device on port 1: vendor ID 1234, device ID 658188, process data 4/1 octets, ISDU True",
        "Switch Point 1500 refused: Parameter value out of range (0x8030)",
        "after download: Location 'hall A'",
    ],
    "builtin": [
        "device on port 1: vendor ID 1557, device ID 3, process data 2/2 octets, ISDU True",
        "Application Specific Tag written: 'line 3'",
        "uploaded: vendor 1557, device 3, checksum 0x00000000, 0 parameters",
    ],
}


@pytest.mark.parametrize("kind", ["described", "builtin"])
def test_scenario(example, kind, tmp_path, capsys):
    example.run(kind, str(tmp_path))
    out = capsys.readouterr().out
    for line in EXPECTED[kind]:
        assert line in out
    assert "event 0x8C10 WARNING APPEARED from DEVICE" in out
    with open(tmp_path / ("stream-%s.tsv" % kind), encoding="utf-8") as f:
        rows = f.read().splitlines()
    assert len(rows) == 21 and rows[0].startswith("time\t")
    assert not _Quellin.IoddBaseDriver.commonDrivers.checkBaseDriverActive(_Quellin.SimBaseDriver)


def test_main_command_runs_both_scenarios():
    env = dict(os.environ, PYTHONSAFEPATH="1")
    proc = subprocess.run([sys.executable, MAIN], cwd=os.path.dirname(MAIN), env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("closed; threads running: 1") == 2
