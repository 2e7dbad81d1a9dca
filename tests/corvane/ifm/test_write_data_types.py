"""Data handed to a write of the ifm master must be bytes-like (or any sequence of byte values): a number (bytes(3) would be
three zero bytes), text or None is refused with TypeError before any request goes
out, whatever the write. One value for several ports reaches each of them, also a generator or
iterator that one pass uses up."""
import pytest

from support.byte_data import ONE_PASS, SEQUENCES, data_id

NOT_BYTES = [3, "0102", None]
WRITES = {
    "isdu": lambda m, d: m.write(0, 24, 0, d, None),
    "process data": lambda m, d: m.writeProcessData(0, d, None),
    "process data, second port": lambda m, d: m.writeProcessData([0, 1], [b"\x01", d], None),
    "data storage": lambda m, d: m._writeDataStorage(0, d),
}


@pytest.mark.parametrize("data", NOT_BYTES, ids=repr)
@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_data_that_is_not_bytes_like_is_refused_before_sending(master, write, data):
    sent = len(master.model.requests)
    with pytest.raises(TypeError, match="a byte string is expected"):
        write(master, data)
    assert len(master.model.requests) == sent


@pytest.mark.parametrize("data", [b"\x01\xab", bytearray(b"\x01\xab"), memoryview(b"\x01\xab")], ids=data_id)
def test_bytes_like_data_is_written(master, data):
    assert master.write(0, 24, 0, data, None) == 0
    assert master.model.requests[-1][1]["data"]["value"] == "01ab"


@pytest.mark.parametrize("make", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_a_sequence_of_byte_values_is_written(master, make):
    assert master.write(0, 24, 0, make(), None) == 0
    assert master.model.requests[-1][1]["data"]["value"] == "4142"


SEVERAL_PORTS = {
    "every port": (lambda m, d: m.writeProcessData(None, d, None), [1, 2, 3, 4]),
    "two ports": (lambda m, d: m.writeProcessData([0, 2], d, None), [1, 3]),
    "transfer": (lambda m, d: m.transferProcessData([0, 1], d, None), [1, 2]),
}


@pytest.mark.parametrize("make", ONE_PASS.values(), ids=ONE_PASS.keys())
@pytest.mark.parametrize("write, ports", SEVERAL_PORTS.values(), ids=SEVERAL_PORTS.keys())
def test_one_value_that_one_pass_uses_up_reaches_every_port(master, write, ports, make):
    sent = len(master.model.requests)
    write(master, make())
    writes = [(r["adr"], r["data"]["newvalue"]) for _, r in master.model.requests[sent:]
              if r["adr"].endswith("/pdout/setdata")]
    assert writes == [("/iolinkmaster/port[%d]/iolinkdevice/pdout/setdata" % p, "4142") for p in ports]
