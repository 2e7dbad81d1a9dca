"""Fault table of the Turck family against its fake master on TCP: an object read while
the master is silent, drips, resets, splits, truncates, announces more or less than it
sends, answers with a bad checksum, the wrong request id or index, late, unasked or in a
flood, or drops the connection. Each gives the right value or the specified error within
the configured time-out plus a margin, and the reads after it get the right value."""
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk

TIMEOUT = 0.4
MARGIN = 0.8
OPTIONS = {"general": {"eventCheckPeriod": 0, "tcpTimeout": TIMEOUT}}
FW = bytes.fromhex("010042")
VALUE = bytes([10, 0, 2, 1])


@pytest.fixture
def m(base, fake):
    return base.getMaster(fake.host, OPTIONS, connect=True)


def outcome(m):
    try:
        return m._readGom(FW)
    except Exception as e:  # noqa: BLE001  (the table names the kind)
        return e


def matches(got, expected):
    if isinstance(expected, bytes):
        return got == expected
    return isinstance(got, expected[0]) and expected[1] in str(got)


TABLE = [
    pytest.param("script", None, VALUE, id="ok"),
    pytest.param("script", "drop", (TimeoutError, "timed out"), id="silence"),
    pytest.param("script", ("drip", 0.01), VALUE, id="drip within the time-out"),
    pytest.param("script", ("drip", 0.1), (Tarvosk.CommException, "Data length underrrun: "), id="drip past the time-out"),
    pytest.param("script", "reset", VALUE, id="reset, then the repeat on a new connection"),
    pytest.param("script", ("split", 6, 0.1), VALUE, id="split"),
    pytest.param("script", ("truncate", 9), (Tarvosk.CommException, "Invalid data length"), id="truncation"),
    pytest.param("frame", "len_plus", (Tarvosk.CommException, "Invalid data length"), id="length past the data"),
    pytest.param("frame", "len_minus", (Tarvosk.CommException, "Invalid data length"), id="length short"),
    pytest.param("frame", "trailing", (Tarvosk.CommException, "Invalid data length"), id="bytes after the frame"),
    pytest.param("frame", "bad_crc", (Tarvosk.CommException, "Invalid checksum"), id="bad checksum"),
    pytest.param("frame", "wrong_id", (Tarvosk.CommException, "Invalid data"), id="wrong request id"),
    pytest.param("frame", "wrong_idx", (Tarvosk.CommException, "Invalid data"), id="wrong index"),
    pytest.param("script", ("delay", 1.0), (TimeoutError, "timed out"), id="stale reply"),
    # the flood may share the reply's receive (the frame is then too long) or come after it
    pytest.param("script", ("extra", b"\xaa" * 300000), [VALUE, (Tarvosk.CommException, "Invalid data length")],
                 id="flood after the reply"),
    pytest.param("script", "close", (Tarvosk.CommException, "underrrun"), id="disconnect during the call"),
]


@pytest.mark.parametrize("where, fault, result", TABLE)
def test_object_read(m, fake, where, fault, result):
    (fake.script if where == "script" else fake.frame_fault)(fault)
    t0 = time.monotonic()
    got = outcome(m)
    assert time.monotonic() - t0 < TIMEOUT + MARGIN
    assert any(matches(got, r) for r in (result if isinstance(result, list) else [result])), repr(got)
    if fault and fault[0] in ("delay", "drip"):
        time.sleep(1.1 if fault[0] == "delay" else 2.0)  # the late bytes have come
    outcomes = [outcome(m) for _ in range(3)]
    # a dropped connection may cost one more failed read; never a wrong value
    assert all(o == VALUE or isinstance(o, Exception) for o in outcomes) and outcomes[1:] == [VALUE] * 2
    if fault not in ("close",):
        assert outcomes[0] == VALUE
