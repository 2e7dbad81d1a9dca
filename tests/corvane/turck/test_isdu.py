"""ISDU through the master's ISDU object: request blocks, polling, the result checks in
their order, the no-device rule, statistics, and the lock shared by all masters."""
import threading

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck import Device, FakeTurckMaster, IsduTracker
from peers.turck.master import GOM_IDENT, GOM_ISDU

from .conftest import Stat

NO_EVENTS = {"general": {"eventCheckPeriod": 0}}
h = bytes.fromhex


def isdu_polls(fake):
    return [r for r in fake.requests(GOM_ISDU) if r.idx == 71]


@pytest.mark.parametrize("polls", [0, 3, 14])
def test_read_polls_until_the_result(m, fake, polls):
    fake.isdu_polls = polls
    stat = Stat()
    assert m.read(1, 0x10, 0, stat) == b"Turck\x00"
    assert len(isdu_polls(fake)) == polls + 1 and len(stat.sendReceiveDuration) == 1
    write = fake.requests(GOM_ISDU, idx=72)[-1]
    assert write.data == h("0802FE4A03001000") and write.port == 0


# Each step of an ISDU read is a hook: a replacement on the instance or in a subclass is
# the one that runs, with the arguments the read passes.
@pytest.mark.parametrize("hook, args", [("_setRead", 5), ("_readBack", 5), ("_writeGom", 2), ("_readGom", 1),
                                        ("_tcpWriteRead", 1)])
@pytest.mark.parametrize("where", ["instance", "subclass"])
def test_each_step_of_a_read_is_a_hook(m, fake, monkeypatch, hook, args, where):
    calls = []
    real = getattr(type(m), hook)

    def spy(self, *a, **kw):
        calls.append(a)
        return real(self, *a, **kw)

    if where == "instance":
        monkeypatch.setattr(m, hook, lambda *a, **kw: spy(m, *a, **kw), raising=False)
    else:
        monkeypatch.setattr(m, "__class__", type("Replaced", (type(m),), {hook: spy}))
    assert m.read(1, 0x10) == b"Turck\x00"
    assert calls and len(calls[0]) == args


def test_read_gives_up_after_fifteen_empty_polls(m, fake):
    fake.isdu_polls = None
    stat = Stat()
    with pytest.raises(Tarvosk.DriverException) as exc:
        m.read(2, 16, 0, stat)
    assert str(exc.value) == "Failed to read ISDU port 2, index 16, subIdx 0: returned b''"
    assert len(isdu_polls(fake)) == 15 and stat.sendReceiveDuration == []
    assert m._readBack(GOM_ISDU, 2, 16, 0, None, True) is None


RESULTS = [  # (reply of the poll, requested (port, index, sub), outcome)
    ("0802FE4A00001000 1234", (1, 16, 0), h("1234")),
    ("0802FE4A00001000", (1, 16, 0), b""),
    ("0803FE4A00001000 00", (1, 16, 0), ("DriverException", "Failed to read ISDU port 1, index 16, subIdx 0: returned b'\\x08\\x03\\xfeJ\\x00\\x00\\x10\\x00\\x00'")),
    ("0800FE4A01FFFF00 8023", (3, 5, 0), ("IOLinkException", 0x8023)),
    ("0802FE4A01001000 1111 8030", (1, 16, 0), ("IOLinkException", 0x8030)),
    ("0802FE4A00001001 00", (1, 16, 0), ("IOLinkException", 0x8012)),
    ("0902FE4A00001000", (1, 16, 0), ("DriverException", None)),
    ("0802FE", (1, 16, 0), ("DriverException", None)),            # too short for the form
    ("0802FE4A000010", (1, 16, 0), ("DriverException", None)),    # too short for its fields
    ("0800FE4A01FFFF00 80", (3, 5, 0), ("DriverException", None)),  # master error without its code
    ("0802FE4A01001000 1111", (1, 16, 0), ("DriverException", None)),  # device error without its code
]


@pytest.mark.parametrize("reply,req,outcome", RESULTS)
def test_read_back_result_table(m, fake, reply, req, outcome):
    fake.isdu_replies.append(h(reply.replace(" ", "")))
    port, index, sub = req
    if isinstance(outcome, bytes):
        assert m._readBack(GOM_ISDU, port, index, sub, None) == outcome
        return
    name, detail = outcome
    with pytest.raises(getattr(Tarvosk, name)) as exc:
        m._readBack(GOM_ISDU, port, index, sub, None)
    assert type(exc.value) is getattr(Tarvosk, name)
    if name == "IOLinkException":
        assert exc.value.code == detail
    elif detail:
        assert str(exc.value) == detail
    else:
        assert str(exc.value).startswith("Failed to read ISDU port %d, index %d, subIdx %d: returned b'" % req)
    fake.isdu_replies.append(h(reply.replace(" ", "")))
    assert m._readBack(GOM_ISDU, port, index, sub, None, True) is None
    assert len(isdu_polls(fake)) == 2


def test_error_text_comes_from_the_device_object(m, fake):
    fake.devices[0].errors[0x40] = 0x8030

    class Iodd:
        def _getErrorText(self, code):
            return "device says %04X" % code

    with pytest.raises(Tarvosk.IOLinkException) as exc:
        m.read(0, 0x40, 0, None, Iodd())
    assert exc.value.code == 0x8030 and "device says 8030" in str(exc.value)
    fake.master_error = 0x8023
    with pytest.raises(Tarvosk.IOLinkException) as exc:
        m.write(0, 0x40, 0, b"x", None)
    assert exc.value.code == 0x8023


@pytest.mark.parametrize("ident,none", [
    (dict(vid=0), True), (dict(did=0), True), (dict(cycle=0), True), ({}, False),
])
def test_index_up_to_two_needs_an_identified_device(m, fake, ident, none):
    fake.devices[2] = Device(**ident)
    stat = Stat()
    before = len(fake.requests(GOM_ISDU))
    got = m.read(2, 0, 0, stat)
    assert (got is None) == none and len(fake.requests(GOM_IDENT)) >= 1
    if none:
        assert len(fake.requests(GOM_ISDU)) == before and stat.sendReceiveDuration == []
    idents = len(fake.requests(GOM_IDENT))
    m.read(2, 0x10)
    assert len(fake.requests(GOM_IDENT)) == idents  # index 3 or higher: no identification read


def test_write_and_its_refusals(m, fake):
    stat = Stat()
    assert m.write(1, 0x18, 0, b"A", stat) == 0 and fake.devices[1].params[0x18] == b"A"
    assert fake.requests(GOM_ISDU, idx=72)[-1].data == h("0802FE4A02001800 41".replace(" ", ""))
    assert len(stat.sendReceiveDuration) == 1
    assert m.write(1, 0x18, 0, b"", None) == 0 and fake.requests(GOM_ISDU, idx=72)[-1].data == h("0802FE4A02001800")
    fake.write_content = True
    polls = len(isdu_polls(fake))
    for call in (lambda: m.write(1, 0x18, 0, b"A", None), lambda: m.read(1, 0x18)):
        with pytest.raises(Tarvosk.DriverException) as exc:
            call()
        assert str(exc.value) == "Unknown error, please contact support"
    assert len(isdu_polls(fake)) == polls


def test_identification_object(m, fake):
    fake.devices[3] = Device(vid=300, did=258, serial="ABC", cycle=0x45)
    assert m.readIdent(3) == (300, 258, 8.4, "ABC")
    assert m._isPortActive(3) == (True, 258, "OK")
    assert m._checkAndReactivateIolinkMode(3, None, checkConn=True) == 0
    del fake.devices[3]
    assert m.readIdent(3) == (0, 0, None, "")
    assert m._isPortActive(3) == (False, 0, "not connected")


def test_short_identification_object_fails_cleanly(m, fake):
    class Short(Device):
        def ident(self):
            return super().ident()[:27]

    fake.devices[1] = Short()
    with pytest.raises(IndexError):
        m.readIdent(1)


def test_two_masters_never_overlap_their_isdu(base):
    tracker = IsduTracker()
    hosts = ["127.0.40.251", "127.0.40.252"]
    with FakeTurckMaster(hosts[0], tracker=tracker) as f1, FakeTurckMaster(hosts[1], tracker=tracker) as f2:
        masters = [base.getMaster(h_, NO_EVENTS, connect=True) for h_ in hosts]
        for f in (f1, f2):
            f.isdu_polls = 2
            f.reply_delay = 0.003
        errors = []

        def run(m):
            try:
                for k in range(4):
                    assert m.read(k % 4, 0x10) == b"Turck\x00"
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(m,)) for m in masters for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        assert errors == [] and tracker.sequences == 16 and tracker.overlaps == 0
        assert f1.overlaps == 0 and f2.overlaps == 0
