"""The page-1 codecs of Corvane as the master drivers and the simulator call them."""
import pytest

import kestrix.base._CorvaneBase as C
import kestrix.base.Tarvosk as T

D = C.Corvane
PAGE = bytes([0x00, 0x49, 0x0A, 0x1B, 0x11, 0x82, 0x10, 0x01, 0x02, 0x00, 0x01, 0x03, 0, 0, 0, 0])


@pytest.mark.parametrize("byte,ms,text", [
    (0x00, None, "none"), (0x01, 0.1, "0.1ms"), (0x17, 2.3000000000000003, "2.3ms"), (0x49, 10.0, "10.0ms"),
    (0x7F, 31.6, "31.6ms"), (0xBF, 132.8, "132.8ms"), (0xC0, -1, "invalid (192)"), (0xC5, -1, "invalid (197)"),
])
def test_cycle_time(byte, ms, text):
    got = D.parseCycleTimeMs(byte)
    assert got == (ms, text) and type(got[0]) is type(ms)
    assert D.parseCycleTime(cycleTime=byte) == text


@pytest.mark.parametrize("byte,isPdIn,mapping,bits", [
    (0x00, True, {"Type": "none", "Byte Length": 0, "SIO Supported": False}, 0),
    (0x40, True, {"Type": "none", "Byte Length": 0, "SIO Supported": True}, 0),
    (0x01, False, {"Type": "1 bits", "Byte Length": 1}, 1),
    (0x09, False, {"Type": "9 bits", "Byte Length": 2}, 9),
    (0x82, False, {"Type": "3 octets", "Byte Length": 3}, 24),
    (0x9F, False, {"Type": "32 octets", "Byte Length": 32}, 256),
    (0xA0, False, {"Type": "1 octets", "Byte Length": 1}, 8),
])
def test_pd_length(byte, isPdIn, mapping, bits):
    got, gotBits = D.parsePdLength(byte, isPdIn)
    assert got == mapping and list(got) == list(mapping) and gotBits == bits


@pytest.mark.parametrize("bits,sio,byte", [
    (0, False, 0), (0, True, 0), (None, True, 0), (8, False, 0x08), (8, True, 0x48), (16, False, 0x10),
    (17, False, 0x82), (24, False, 0x82), (24, True, 0xC2), (25, False, 0x83), (256, False, 0x9F),
])
def test_encode_pd_length(bits, sio, byte):
    assert D.encodePdLength(bits, sio=sio) == byte


def test_encode_pd_length_never_announces_less():
    for bits in range(1, 257):
        assert D.parsePdLength(D.encodePdLength(bits))[1] >= bits


@pytest.mark.parametrize("bits", [257, -8])
def test_encode_pd_length_out_of_range(bits):
    with pytest.raises(ValueError):
        D.encodePdLength(bits)


def test_revision():
    assert (D.parseIolRev(0x11), D.parseIolRev(0x10)) == ("1.1", "1.0")


class Byte(int):
    pass


@pytest.mark.parametrize("page", [PAGE, bytearray(PAGE), list(PAGE), tuple(PAGE), [Byte(b) for b in PAGE],
                                  "".join(map(chr, PAGE))],
                         ids=["bytes", "bytearray", "list", "tuple", "int-subclass list", "text"])
def test_whole_page(page):
    info, pdIn, pdOut, cycleMs = D.parseDirectParameterPage(page)
    assert list(info) == ["Device ID", "Vendor ID", "IO-Link Version ID", "Master Cycle Time", "Min Cycle Time",
                          "Process Data Input Length", "Process Data Output Length", "Frame Capability"]
    assert (info["Device ID"], info["Vendor ID"], info["IO-Link Version ID"]) == (259, 258, "1.1")
    assert (info["Master Cycle Time"], info["Min Cycle Time"]) == ("10.0ms", "1.0ms")
    assert info["Process Data Input Length"] == {"Type": "3 octets", "Byte Length": 3, "SIO Supported": False}
    assert info["Process Data Output Length"] == {"Type": "16 bits", "Byte Length": 2}
    assert info["Frame Capability"]["IsduSupport"] is True
    assert (pdIn, pdOut, cycleMs) == (3, 2, 10.0)


@pytest.mark.parametrize("cap", range(0, 0x40, 3))
@pytest.mark.parametrize("pdIn,pdOut", [(0x00, 0x00), (0x08, 0x00), (0x10, 0x08), (0x82, 0x00), (0x00, 0x81)])
def test_frame_capability_as_tarvosk_gives_it(cap, pdIn, pdOut):
    page = bytearray(PAGE)
    page[3], page[5], page[6] = cap, pdIn, pdOut
    info, inLen, outLen, _ = D.parseDirectParameterPage(page)
    expected = T.parseMseqCapability(cap, inLen, outLen)
    assert info["Frame Capability"] == expected and list(info["Frame Capability"]) == list(expected)


def test_frame_capability_follows_a_replaced_tarvosk_function(monkeypatch):
    calls = []
    monkeypatch.setattr(T, "parseMseqCapability", lambda *args: calls.append(args) or {"IsduSupport": False})
    assert D.parseDirectParameterPage(PAGE)[0]["Frame Capability"] == {"IsduSupport": False}
    assert calls == [(PAGE[3], 3, 2)]
    monkeypatch.undo()
    assert D.parseDirectParameterPage(PAGE)[0]["Frame Capability"]["IsduSupport"] is True


def test_every_decode_hands_out_mappings_of_its_own():
    first, second = D.parseDirectParameterPage(PAGE)[0], D.parseDirectParameterPage(PAGE)[0]
    first["Process Data Input Length"]["Byte Length"] = 99
    first["Frame Capability"]["Operate"] = "changed"
    assert second == D.parseDirectParameterPage(PAGE)[0]
    assert D.parseDirectParameterPage(b"\xc2", 6) is not D.parseDirectParameterPage(b"\xc2", 6)


def test_page_without_master_cycle_time_and_short_pages():
    page = bytearray(PAGE)
    page[1] = 0
    info, _, _, cycleMs = D.parseDirectParameterPage(bytes(page))
    assert cycleMs is None and info["Master Cycle Time"] == "none"
    info = D.parseDirectParameterPage(PAGE[:7])[0]
    assert info["Vendor ID"] == 0 and info["Device ID"] == 0
    with pytest.raises(IndexError):
        D.parseDirectParameterPage(PAGE[:6])


def test_master_command_and_trailing_positions_are_not_decoded():
    page = [None] + list(PAGE[1:12]) + ["function", None, None, None]
    assert D.parseDirectParameterPage(page)[1:] == D.parseDirectParameterPage(PAGE)[1:]


@pytest.mark.parametrize("subIdx,data,result", [
    (2, b"\x49", "10.0ms"), (3, b"\x00", "none"), (5, b"\x11", "1.1"),
    (6, b"\xc2", {"Type": "3 octets", "Byte Length": 3, "SIO Supported": True}),
    (7, [0x10], {"Type": "16 bits", "Byte Length": 2}),
    (1, b"\x11", 0x11), (8, b"\x11", 0x11),
])
def test_single_entry(subIdx, data, result):
    assert D.parseDirectParameterPage(data, subIdx=subIdx) == result


def test_single_entry_capability_and_empty_data():
    assert D.parseDirectParameterPage(b"\x01", 4)["IsduSupport"] is True
    with pytest.raises(IndexError):
        D.parseDirectParameterPage(b"", 5)


def test_to_str():
    assert D.toStr("abc") == "abc" and D.toStr(b"abc") == "abc"
    with pytest.raises(AttributeError):
        D.toStr(5)
