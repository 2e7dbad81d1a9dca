"""Data handed to a write of the Turck master must be bytes-like (or any sequence of byte values): a number (bytes(3) would be
three zero bytes) or text is refused with TypeError before any request goes out,
whatever the write. None stays "no change" for the process data out of the output image. One value for several ports reaches each of them, also a
generator or iterator that one pass uses up."""
import pytest

from support.byte_data import ONE_PASS, SEQUENCES, data_id

NOT_BYTES = [3, "0102"]
WRITES = {
    "isdu": lambda m, d: m.write(0, 24, 0, d, None),
    "process data": lambda m, d: m.writeProcessData(0, d, None),
    "process data, second port": lambda m, d: m.writeProcessData([0, 1], [b"\x01", d], None),
    "all outputs": lambda m, d: m.writeAllPDout([0], [d], [], None, None, None),
}


CASES = [pytest.param(w, d, id="%s-%r" % (name, d)) for name, w in WRITES.items() for d in NOT_BYTES]
CASES.append(pytest.param(WRITES["isdu"], None, id="isdu-None"))


@pytest.mark.parametrize("write, data", CASES)
def test_data_that_is_not_bytes_like_is_refused_before_sending(m, fake, write, data):
    m._stopConnRefresh()
    sent = len(fake.requests())
    with pytest.raises(TypeError, match="a byte string is expected"):
        write(m, data)
    assert len(fake.requests()) == sent


@pytest.mark.parametrize("data", [bytearray(b"\x41"), memoryview(b"\x41")], ids=data_id)
def test_bytes_like_data_is_written(m, fake, data):
    assert m.write(1, 0x18, 0, data, None) == 0
    assert fake.requests(idx=72)[-1].data.endswith(b"\x41")


@pytest.mark.parametrize("make", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_a_sequence_of_byte_values_is_written(m, fake, make):
    assert m.write(1, 0x18, 0, make(), None) == 0
    assert fake.requests(idx=72)[-1].data.endswith(b"\x41\x42")


SLOT = 32
SEVERAL_PORTS = {
    "two ports": (lambda m, d: m.writeProcessData([0, 2], d, None), [0, 2]),
    "every port": (lambda m, d: m.writeProcessData(None, d, None), [0, 1, 2, 3]),
    "all outputs": (lambda m, d: m.writeAllPDout([1, 3], d, [], None, None, None), [1, 3]),
    "transfer": (lambda m, d: m.transferProcessData([0, 1], d, None), [0, 1]),
}


@pytest.mark.parametrize("make", ONE_PASS.values(), ids=ONE_PASS.keys())
@pytest.mark.parametrize("write, ports", SEVERAL_PORTS.values(), ids=SEVERAL_PORTS.keys())
def test_one_value_that_one_pass_uses_up_reaches_every_port(m, fake, write, ports, make):
    m._stopConnRefresh()
    write(m, make())
    slots = [bytes(fake.pdout[2 + SLOT * p:2 + SLOT * (p + 1)]) for p in range(4)]
    assert slots == [b"\x42\x41" + bytes(SLOT - 2) if p in ports else bytes(SLOT) for p in range(4)]
