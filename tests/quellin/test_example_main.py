"""The end-to-end example of examples/main.py: the whole simulated stack, with and without a
device description."""
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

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


# A loaded machine holds the process up right after a stream's start: stopped (SIGSTOP) for
# PAUSE s, AFTER s after the stream step's heading, beyond the short while a stop gives a
# stream for its first sample. Each scenario three times, so that the hold-up meets the
# moment the stream's first samples come and the stop's look at its table.
AFTER, PAUSE = 0.05, 0.6
STREAM_STEP = "== process-data stream"


def run_main(kinds, hold_up):
    """The output of main.py with the scenarios `kinds` (its code, stdout and stderr, and the
    number of hold-ups); with `hold_up` the process is stopped at each stream step."""
    env = dict(os.environ, PYTHONSAFEPATH="1", PYTHONUNBUFFERED="1")
    with tempfile.TemporaryFile(mode="w+") as errors:
        proc = subprocess.Popen([sys.executable, MAIN] + kinds, cwd=os.path.dirname(MAIN), env=env,
                                stdout=subprocess.PIPE, stderr=errors, text=True)
        watchdog = threading.Timer(120, proc.kill)
        watchdog.start()
        lines, held = [], 0
        try:
            for line in proc.stdout:
                lines.append(line)
                if hold_up and line.startswith(STREAM_STEP):
                    time.sleep(AFTER)
                    proc.send_signal(signal.SIGSTOP)
                    time.sleep(PAUSE)
                    proc.send_signal(signal.SIGCONT)
                    held += 1
            code = proc.wait(30)
        finally:
            watchdog.cancel()
            watchdog.join()
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.wait(10)
            proc.stdout.close()
        errors.seek(0)
        return code, "".join(lines), errors.read(), held


@pytest.mark.parametrize("kinds, hold_up", [([], False), (["described", "builtin"] * 3, True)],
                         ids=["both scenarios", "held up after each stream start"])
def test_main_command(kinds, hold_up):
    code, out, errors, held = run_main(kinds, hold_up)
    assert code == 0, errors
    scenarios = len(kinds) or 2
    assert out.count("closed; threads running: 1") == scenarios
    assert out.count(": 21 lines, header") == scenarios  # the 20 samples asked for, after a hold-up too
    assert held == (scenarios if hold_up else 0)
