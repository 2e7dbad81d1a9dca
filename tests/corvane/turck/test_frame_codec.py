"""The Turck frame codec as static operations of TurckIpBaseDriver: worked frames, the
checks of a reply in their order, the text decoders, the prebuilt requests and the CRC."""
import os
import random

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck.codec import crc16

B = C.TurckIpBaseDriver
h = bytes.fromhex

WORKED = [
    ("index 37", lambda: B._reqTcp(37), "AA 25 01 00 00 3C 2D"),
    ("index 37 ignores port and data", lambda: B._reqTcp(37, b"", 4, b"xy"), "AA 25 01 00 00 3C 2D"),
    ("refresh read", lambda: B._reqTcp(71, h("10000F")), "AA 47 09 08 00 10 00 0F 00 00 00 01 00 E7 4F"),
    ("port 2 PD read", lambda: B._reqTcp(71, h("07003C"), 2), "AA 47 09 08 00 07 00 3C 00 02 00 01 00 4A 7A"),
    ("name write", lambda: B._reqTcp(72, h("01002D"), 0, b"abc\0"),
     "AA 48 09 0C 00 01 00 2D 00 00 00 04 00 61 62 63 00 42 B4"),
    ("firmware read", lambda: B._reqTcp(71, h("010042")), "AA 47 09 08 00 01 00 42 00 00 00 01 00 2E A2"),
    ("diagnostics port 3", lambda: B._reqTcp(71, h("13003C"), 3), "AA 47 09 08 00 13 00 3C 00 03 00 01 00 57 2B"),
    ("block write", lambda: B._reqTcp(72, h("391044"), 0, h("00010203")),
     "AA 48 09 0C 00 39 10 44 00 00 00 04 00 00 01 02 03 23 68"),
    ("_pdRead(1)", lambda: B._pdRead(1), "AA 47 09 08 00 07 00 3C 00 01 00 01 00 87 5F"),
    ("_setName(ab)", lambda: B._setName("ab"), "AA 48 09 0B 00 01 00 2D 00 00 00 03 00 61 62 00 A3 B8"),
    ("_isduRequest(0, 16)", lambda: B._isduRequest(0, 16),
     "AA 48 09 10 00 09 00 3C 00 00 00 08 00 08 01 FE 4A 03 00 10 00 33 29"),
    ("_isduRead()", lambda: B._isduRead(), "AA 47 09 08 00 09 00 3C 00 00 00 01 00 31 73"),
    ("_isduWrite(1, 24, 0, A)", lambda: B._isduWrite(1, 24, 0, b"A"),
     "AA 48 09 11 00 09 00 3C 00 00 00 09 00 08 02 FE 4A 02 00 18 00 41 32 D1"),
    ("_reqHttp refresh", lambda: B._reqHttp(h("10000F")), "08 0C 00 01 00 00 00 10 00 0F 00 00 00 00 00 00 00 00 00"),
    ("_reqHttp name", lambda: B._reqHttp(h("01002D"), b"abc\0"),
     "08 10 00 01 00 00 00 01 00 2D 00 00 00 00 00 04 00 00 00 61 62 63 00"),
    ("_reqHttp read", lambda: B._reqHttp(h("09003C"), h("0102"), False),
     "08 0E 00 00 00 00 00 09 00 3C 00 00 00 00 00 02 00 00 00 01 02"),
    ("_rwIdent read", lambda: C.TurckIpMasterDriver._rwIdent(0, 16, 0, b"\x03"), "08 01 FE 4A 03 00 10 00"),
    ("_rwIdent write", lambda: C.TurckIpMasterDriver._rwIdent(3, 0x1234, 5, b"\x02"), "08 04 FE 4A 02 12 34 05"),
]


@pytest.mark.parametrize("what,build,frame", WORKED, ids=[w[0] for w in WORKED])
def test_worked_frames(what, build, frame):
    assert build() == h(frame.replace(" ", ""))


def test_pd_write_pads_to_twenty_data_bytes():
    frame = B._pdWrite(1, h("0102"))
    assert len(frame) == 36 and frame[3:5] == h("1D00") and frame[11:13] == h("1500")
    assert frame[13:34] == h("010102") + bytes(18) and frame[-2:] == h("26D5")
    long = B._pdWrite(0, bytes(range(20)))
    assert long[13:-2] == b"\x01" + bytes(range(20))


DECODE_FAILS = [
    ("AA 47 49 00 00 1A", 71, True, "Data length underrrun: "),
    ("AA 47 49 03 00 01 02 03 CA 46", 71, False, "Invalid data: "),
    ("AA 47 49 03 00 01 02 03 CA 46", 72, True, "Invalid data: "),
    ("AA 47 49 03 00 01 02 03 CA 46 00", 71, True, "Invalid data length: "),
    ("AB 47 49 00 00 00 00", 71, True, "Invalid data: "),  # wrong head and CRC: head first
]


@pytest.mark.parametrize("frame,idx,gom,head", DECODE_FAILS)
def test_reply_checks_fail_in_order(frame, idx, gom, head):
    data = h(frame.replace(" ", ""))
    with pytest.raises(Tarvosk.CommException) as exc:
        B._decodeTcp(idx, data, gom)
    assert str(exc.value) == head + repr(data)


def test_reply_content_and_crc_message():
    assert B._decodeTcp(71, h("AA474900001A4D")) == b""
    assert B._decodeTcp(71, h("AA474900001A4D"), True, True) == ""
    assert B._decodeTcp(71, h("AA47490300010203CA46")) == h("010203")
    assert B._decodeTcpString(71, h("AA4749050041420043 44FA18".replace(" ", ""))) == "AB"
    bad = h("AA47490300010204CA46")
    with pytest.raises(Tarvosk.CommException) as exc:
        B._decodeTcp(71, bad)
    expected = crc16(bad[:-2]).to_bytes(2, "little")
    assert str(exc.value) == "Invalid checksum: %r (expected %r)" % (bad, expected)


def test_crc_matches_the_fakes_on_random_data():
    rnd = random.Random(11)
    for n in range(100):
        data = bytes(rnd.randrange(256) for _ in range(rnd.randrange(200)))
        assert B._crc(data) == crc16(data)
    assert B._crc(b"") == 0xFFFF and B._crc(b"123456789") == 0x6F91


def test_reflect_table_and_bit_mirror():
    t = B.REFLECT_TABLE
    assert isinstance(t, tuple) and len(t) == 256
    assert (t[0], t[1], t[15], t[128], t[170], t[255]) == (0, 128, 240, 1, 85, 255)
    assert all(t[t[i]] == i for i in range(256))
    assert [k for k in B.__dict__ if not k.startswith("__")][0] == "REFLECT_TABLE"
    assert (B._reflectbitorder(16, 1), B._reflectbitorder(16, 0x1021), B._reflectbitorder(4, 0x13)) == (0x8000, 0x8408, 12)
    assert B._reflectbitorder(70, 1) == 1 << 69
    for width, value in ((0, 1), (-1, 1), (8, -1)):
        with pytest.raises(ValueError, match="width|negative"):
            B._reflectbitorder(width, value)


def test_text_decoders():
    assert B._decodeString(h("41420043")) == "AB" and B._decodeString(b"") == ""
    assert B._decodeIp(h("6401A8C0")) == "192.168.1.100" and B._decodeIp(h("C0A80164")) == "100.1.168.192"
    assert B._decodeIp(b"") == ""
    with pytest.raises(UnicodeDecodeError):
        B._decodeString(b"\xff\x00")


ISDU_READS = [
    ("AA 47 49 0A 00 08 02 FE 4A 00 00 10 00 12 34 E0 BD", (h("1234"), 1, 16, 0)),
    ("AA 47 49 00 00 1A 4D", (b"", None, None, None)),
]


@pytest.mark.parametrize("frame,result", ISDU_READS)
def test_decode_isdu_read(frame, result):
    assert B._decodeIsduRead(h(frame.replace(" ", ""))) == result


@pytest.mark.parametrize("frame,head", [
    ("AA 47 49 08 00 08 02 FE 4A 03 00 10 00 1B 23", "Invalid content: "),
    ("AA 47 49 07 00 08 02 FE 4A 00 00 10 4E 70", "Content length underrrun: "),
])
def test_decode_isdu_read_fails(frame, head):
    data = h(frame.replace(" ", ""))
    with pytest.raises(Tarvosk.CommException) as exc:
        B._decodeIsduRead(data)
    assert str(exc.value) == head + repr(data)


@pytest.mark.parametrize("call", [
    lambda: B._reqTcp(256),
    lambda: B._reqTcp(-1),
    lambda: B._reqTcp(71, h("09003C"), 256),
    lambda: B._reqTcp(72, h("09003C"), 0, bytes(0xFFFF - 7)),
    lambda: B._isduRequest(255, 0),
    lambda: B._isduRequest(0, 0x10000),
    lambda: B._reqHttp(h("09003C"), b"", 256),
    lambda: C.TurckIpMasterDriver._rwIdent(0, 0, 256, b"\x03"),
])
def test_fields_that_do_not_fit_raise_overflow(call):
    with pytest.raises(OverflowError):
        call()


def test_defaults_and_statics_without_object():
    assert B._reqTcp(71, h("10000F")) == B._reqTcp(71, h("10000F"), 0, b"")
    assert B.driverName() == "Turck-IP" and B.getMasterDriverType() is C.TurckIpMasterDriver
    assert B.driverName.__doc__ == "Returns driver name"
    assert C.TurckIp.getBaseDriverType() is B and C.TurckIp.getMasterDriverType() is C.TurckIpMasterDriver
    assert C.TurckIpMasterDriver.driverName() == "Turck-IP"
    assert C.TurckIpMasterDriver.getDriverType() is C.TurckIp
