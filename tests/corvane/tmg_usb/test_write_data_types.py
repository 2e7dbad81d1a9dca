"""A request of the TMG USB engine is hex text or bytes-like data: a bytearray goes out as its
bytes, a number or None is refused with TypeError before anything is written."""
import pytest

from support.byte_data import SEQUENCES

READ_1 = "0800020201000000"  # ISDU read, port 1, index 0
SENDS = {
    "exchange": lambda m, d: m._processTMG(d, None),
    "send": lambda m, d: m._sendTMGdata(d),
}


@pytest.mark.parametrize("data", [8, None], ids=repr)
@pytest.mark.parametrize("send", SENDS.values(), ids=SENDS.keys())
def test_a_request_that_is_not_bytes_like_is_refused(line, send, data):
    with pytest.raises(TypeError, match="a byte string is expected"):
        send(line, data)
    assert line.peer.requests == []


def test_a_bytearray_request_is_sent_as_its_bytes(line):
    line._sendTMGdata(bytearray.fromhex(READ_1))
    line._recvTMG(None)
    assert line.peer.requests == [bytes.fromhex(READ_1)]


@pytest.mark.parametrize("make", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_a_write_takes_a_sequence_of_byte_values(line, make):
    assert line.write(1, 0x18, 0, make(), None) == 0
    assert line.peer.params[(1, 0x18)] == b"AB"
