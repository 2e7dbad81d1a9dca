"""Byte data of the REST master in both directions. A write takes bytes-like data or any sequence of byte values: a number
(sent as {"value": 3}, or bytes(3), three zero bytes), text or None is refused with
TypeError before any request goes out. A reply's "value" is data only as a list of byte values:
a number (bytes(3) would be three zero bytes) or any other value fails as an entry outside
0 to 255 does. One value for several ports reaches each of them, also a generator or
iterator that one pass uses up."""
import pytest

import kestrix.base._Corvane as C
from support.byte_data import ONE_PASS, SEQUENCES, data_id

F = C.MultiDataFunc


@pytest.fixture
def m(base, fake):
    fake.store["masters/1/capabilities"] = {"numberOfPorts": 2}
    for port in (1, 2):
        fake.setup_port(port)
    master = base.getMaster(fake.target, {"REST-IP": {"eventCheckPeriod": 0}}, connect=True)
    yield master
    if master.connected():
        master.disconnect(force=True)


def write_multi(m, data):
    _, coll = m.prepareMultiData(F.WRITE, None, 0, 24, 0)
    return m.writeMultiData([], coll, {"variable": {24: data}}, 0)


def read_multi(m):
    _, coll = m.prepareMultiData(F.READ, None, 0, 16, 0)
    return m.readMultiData([], coll)["variable"][16]


NOT_BYTES = [3, "0102"]
WRITES = {
    "isdu": lambda m, d: m.write(0, 24, 0, d, None),
    "process data": lambda m, d: m.writeProcessData(0, d, None),
    "process data, second port": lambda m, d: m.writeProcessData([0, 1], [b"\x01", d], None),
    "multi data": write_multi,
}
CASES = [pytest.param(w, d, id="%s-%r" % (name, d)) for name, w in WRITES.items() for d in NOT_BYTES]
CASES.append(pytest.param(WRITES["isdu"], None, id="isdu-None"))


@pytest.mark.parametrize("write, data", CASES)
def test_data_that_is_not_bytes_like_is_refused_before_sending(m, fake, write, data):
    sent = len(fake.requests())
    with pytest.raises(TypeError, match="a byte string is expected"):
        write(m, data)
    assert len(fake.requests()) == sent


@pytest.mark.parametrize("data", [bytearray(b"\x01\x02"), memoryview(b"\x01\x02")], ids=data_id)
def test_bytes_like_data_is_written(m, fake, data):
    assert m.write(0, 24, 0, data, None) == 0
    assert fake.requests("POST")[-1].body == {"value": [1, 2]}


@pytest.mark.parametrize("make", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_a_sequence_of_byte_values_is_written(m, fake, make):
    assert m.write(0, 24, 0, make(), None) == 0
    assert fake.requests("POST")[-1].body == {"value": [0x41, 0x42]}


def posted(fake, sent):
    return [(r.path.rsplit("/", 3)[-3], r.body) for r in fake.requests("POST")[sent:]]


AB = {"iolink": {"valid": True, "value": [0x41, 0x42]}}
SEVERAL_PORTS = {
    "every port": (lambda m, d: m.writeProcessData(None, d, None), AB),
    "two ports": (lambda m, d: m.writeProcessData([0, 1], d, None), AB),
    "transfer": (lambda m, d: m.transferProcessData([0, 1], d, None), AB),
}


@pytest.mark.parametrize("make", ONE_PASS.values(), ids=ONE_PASS.keys())
@pytest.mark.parametrize("write, body", SEVERAL_PORTS.values(), ids=SEVERAL_PORTS.keys())
def test_one_value_that_one_pass_uses_up_reaches_every_port(m, fake, write, body, make):
    sent = len(fake.requests("POST"))
    write(m, make())
    assert posted(fake, sent) == [("master1port1", body), ("master1port2", body)]


def test_a_generator_as_the_pin_4_value_of_several_ports_is_its_bytes(m, fake):
    """Pin 4 takes process data by its value: the bytes 00 00 switch it off, on every port."""
    sent = len(fake.requests("POST"))
    assert m.writeSioOutput([0, 1], (b for b in b"\x00\x00"), None) == [0, 0]
    assert posted(fake, sent) == [("master1port1", {"cqValue": False}), ("master1port2", {"cqValue": False})]


PARAM = "devices/master1port1/parameters/16/value"
PDIN = "devices/master1port1/processdata/getdata/value"
READS = {
    "isdu": (PARAM, lambda v: {"value": v}, lambda m: m.read(0, 16), "bytes"),
    "process data": (PDIN, lambda v: {"iolink": {"valid": True, "value": v}}, lambda m: m.readProcessData(0, None),
                     "byte"),
    "multi data": (PARAM, lambda v: {"value": v}, read_multi, "byte"),
}


@pytest.mark.parametrize("value", [2, 256, "01", None, [1, "2"], {"0": 1}], ids=repr)
@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_a_reply_value_that_is_not_byte_values_fails_the_read(m, fake, read, value):
    path, reply, call, kind = read
    fake.store[path] = reply([value] if value == 256 else value)
    with pytest.raises(ValueError, match=r"^%s must be in range\(0, 256\)$" % kind):
        call(m)
    fake.store[path] = reply([1, 255])
    assert call(m) == b"\x01\xff"
