"""Data handed to a TMG write must be bytes-like (or any sequence of byte values): a number (bytes(3) would be three zero bytes),
text or None is refused with TypeError before a telegram goes out, in the protocol core's
writes and in the TMG-IP engine below it (which also takes a request as hex text). One value for several ports reaches each of them, also a
generator or iterator that one pass uses up."""
import pytest

import kestrix.base._Corvane as C
from support.byte_data import ONE_PASS, SEQUENCES
from support.tmg_scripted import frame, tg

from .ip_fixtures import base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)

NOT_BYTES = [3, None]
CORE_WRITES = {
    "isdu": lambda m, d: m.write(0, 24, 0, d, None),
    "process data": lambda m, d: m.writeProcessData(0, d, None),
    "process data of all ports": lambda m, d: m.writeProcessData([0, 1], [b"\x01", d], None),
    "data storage": lambda m, d: m._writeDataStorage(0, d),
}
CORE_CASES = [pytest.param(w, d, id="%s-%r" % (name, d)) for name, w in CORE_WRITES.items()
              for d in NOT_BYTES + ["0102"]]


@pytest.mark.parametrize("write, data", CORE_CASES)
def test_core_refuses_data_that_is_not_bytes_like(usb, write, data):
    with pytest.raises(TypeError, match="a byte string is expected"):
        write(usb, data)
    assert usb.sent == []


@pytest.mark.parametrize("make", list(SEQUENCES.values()) + [lambda: bytearray(b"AB")],
                         ids=list(SEQUENCES) + ["bytearray"])
def test_core_takes_a_sequence_of_byte_values(usb, make):
    usb.reply("05 00 02 08 01")
    assert usb.write(1, 0x0018, 0, make(), None) == 0
    assert usb.sent == ["0B 00 02 03 01 18 00 00 02 41 42"]


@pytest.mark.parametrize("make", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_data_storage_codec_takes_a_sequence_of_byte_values(make):
    assert C.TmgMasterDriver._crc16Xmodem(make()) == C.TmgMasterDriver._crc16Xmodem(b"AB")
    assert C.TmgMasterDriver._genDataStorageChunk(1, 0x80, make()) == \
        C.TmgMasterDriver._genDataStorageChunk(1, 0x80, b"AB")


@pytest.mark.parametrize("data, error", [([1, 256], ValueError), ([1, "2"], TypeError)], ids=repr)
def test_core_refuses_a_sequence_that_holds_no_byte_values(usb, data, error):
    with pytest.raises(error):
        usb.write(1, 0x0018, 0, data, None)
    assert usb.sent == []


def write_multi(m, make):
    items, coll = [], None
    for func, arg in [(C.MultiDataFunc.WRITE_PROCESS_DATA, [0, 2]), (C.MultiDataFunc.WRITE_DIGITAL_OUTPUT, [3])]:
        prep, coll = m.prepareMultiData(func, coll, arg)
        items.append((func, prep, arg))
    return m.writeMultiData(items, coll, {"processData": make(), "digitalOutput": make()}, 0)


ALL = frame(0x0B, 0xFF)
EVERY_PORT_AB = "15 00 02 0B FF 02 41 42 02 41 42 02 41 42 02 41 42 00 00 00 00"
PORTS_0_2_AB = "11 00 02 0B FF 02 41 42 00 02 41 42 00 00 00 00 00"
# One value for several ports of a 4-port master: (write, replies, telegrams sent). Several
# ports go in one telegram to all channels, a transfer and a per-channel write go port by port.
SEVERAL_PORTS = {
    "process data": (lambda m, make: m.writeProcessData([0, 2], make(), None), [ALL], [PORTS_0_2_AB]),
    "process data of every port": (lambda m, make: m.writeProcessData(None, make(), None), [ALL], [EVERY_PORT_AB]),
    "the last of a list for the ports past it": (
        lambda m, make: m.writeProcessData([0, 1, 2], [make()], None), [ALL],
        ["13 00 02 0B FF 02 41 42 02 41 42 02 41 42 00 00 00 00 00"]),
    "per channel": (lambda m, make: m._writeProcessData([0, 2], make(), None, "0B"),
                    [frame(0x0B, 0), frame(0x0B, 2)], ["07 00 02 0B 00 41 42", "07 00 02 0B 02 41 42"]),
    "transfer": (lambda m, make: m.transferProcessData([0, 1], make(), None),
                 [frame(0x0C, 0, tg("55 08")), frame(0x0C, 1, tg("55 08"))],
                 ["07 00 02 0C 00 41 42", "07 00 02 0C 01 41 42"]),
    "pin 2": (lambda m, make: m.writeDigitalOutput([0, 3], make(), None), [ALL],
              ["11 00 02 0B FF 00 00 00 00 02 41 42 00 00 02 41 42"]),
    "pin 4": (lambda m, make: m.writeSioOutput([0, 2], make(), None), [ALL], [PORTS_0_2_AB]),
    "multi data": (write_multi, [ALL], ["13 00 02 0B FF 02 41 42 00 02 41 42 00 00 00 00 02 41 42"]),
}


@pytest.mark.parametrize("make", ONE_PASS.values(), ids=ONE_PASS.keys())
@pytest.mark.parametrize("write, replies, telegrams", SEVERAL_PORTS.values(), ids=SEVERAL_PORTS.keys())
@pytest.mark.parametrize("transport", ["usb", "ip"])
def test_one_value_that_one_pass_uses_up_reaches_every_port(request, transport, write, replies, telegrams, make):
    m = request.getfixturevalue(transport)
    m.reply(*replies)
    write(m, make)
    assert m.sent == telegrams


ENGINE = {
    "exchange": lambda b, a, d: b._processTMG(a, d, None),
    "send": lambda b, a, d: b._sendTMGdata(a, d),
    "exchange holding the lock": lambda b, a, d: b._sendTMGnoLock(a, d, None),
}
ENGINE_CASES = [pytest.param(w, d, id="%s-%r" % (name, d)) for name, w in ENGINE.items()
                for d in [5, None]]


@pytest.mark.parametrize("send, data", ENGINE_CASES)
def test_ip_engine_refuses_data_that_is_not_bytes_like(base, known, send, data):
    with pytest.raises(TypeError, match="a byte string is expected"):
        send(base, known.host, data)
    assert known.requests == []


@pytest.mark.parametrize("data", [15, 15.0], ids=repr)
def test_master_information_is_decoded_from_bytes_only(data):
    with pytest.raises(TypeError, match="a byte string is expected"):
        C.TmgIpBaseDriver._getMasterInfo(data, "127.0.10.1")
