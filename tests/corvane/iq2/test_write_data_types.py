"""Data handed to a write of the IQ2 master must be bytes-like (or any sequence of byte values): a number (bytes(3) would be
three zero bytes), text or None is refused with TypeError before anything is sent,
whatever the write."""
import pytest

from support.byte_data import SEQUENCES

NOT_BYTES = [3, "0102", None]
WRITES = {
    "isdu": lambda m, d: m.write(0, 24, 0, d, None),
    "process data": lambda m, d: m.writeProcessData(0, d, None),
    "parameter": lambda m, d: m._writeParam(38, d, None),
    "command": lambda m, d: m._iolCmd(0x30, d),
    "service mode command": lambda m, d: m._serviceModeCmd(3, d),
}


@pytest.mark.parametrize("data", NOT_BYTES, ids=repr)
@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_data_that_is_not_bytes_like_is_refused_before_sending(master, model, write, data):
    n = len(model.log)
    with pytest.raises(TypeError, match="a byte string is expected"):
        write(master, data)
    assert len(model.log) == n


@pytest.mark.parametrize("make", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_a_sequence_of_byte_values_is_written(master, model, make):
    master.write(0, 24, 0, make(), None)
    assert model.isdu[(24, 0)] == b"AB"
