"""Data-storage upload and download of a TMG-IP master over the shared socket."""
import threading

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.tmg.fake_master import FakeTmgMaster, event_telegram, telegram

from .helpers import wait_for
from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)

REG = C.IoddBaseDriver.commonDrivers
T = C.TmgMasterDriver
CONTENT = (0x0456, 0x010203, 0x11223344, [(0x0010, 0)], {0x0010: {0: b"\xAA\xBB"}})


@pytest.fixture
def master(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host, dict(OPTIONS, eventCheckPeriod=0), connect=True)
    yield m
    REG.removeMasterDriver(fake.host, True)


def test_download_and_upload(master, base, fake):
    image = T._genDataStorageData(*CONTENT, 0)
    assert master.setDataStorage(1, *CONTENT, 0) is None
    assert bytes(fake.ds_written[1]) == image
    chunks = [r for r in fake.requests if r[3] == 0x17]
    assert [c[5] for c in chunks] == list(range(len(chunks) - 1)) + [0x80 + len(chunks) - 1]
    fake.ds_image[2] = image
    assert master.getDataStorage(2) == CONTENT + (None,)
    assert base._eventCheckDisabled == 0 and not base._threadLock.locked()


def test_empty_data_storage(master):
    assert master.getDataStorage(3) == (0, 0, 0, [], {}, 0)


def test_failed_transfers_restore_lock_and_counter(master, base, fake):
    master.disableEventChecking()  # as while a stream runs
    base._sendRetries = 1
    fake.rule(0x17, "drop", times=10)
    with pytest.raises(Tarvosk.DriverException, match="^Failed to send DS chunk nr 0 for 127.0.10.1: "):
        master.setDataStorage(1, *CONTENT, 0)
    fake.rule(0x16, "drop")
    with pytest.raises(TimeoutError):
        master.getDataStorage(1)
    assert base._eventCheckDisabled == 1 and not base._threadLock.locked()
    master.enableEventChecking()
    with pytest.raises(KeyError, match="^16$"):
        master.setDataStorage(1, 0x0456, 0x010203, 0x11223344, [(0x0010, 0)], {}, 0)  # no data for the entry
    assert not base._threadLock.locked() and base._eventCheckDisabled == 0


def test_refused_chunk_ends_the_download(master, fake):
    fake.rule(0x17, "reply", telegram(0x05, 1, b"\x80\x23"))
    with pytest.raises(Tarvosk.DriverException, match="IO-Link error code 0x8023"):
        master.setDataStorage(1, *CONTENT, 0)
    assert fake.count(0x17) == 1


def test_upload_files_what_other_masters_send(master, base, fake, ns):
    with FakeTmgMaster("127.0.10.2", broadcast=False) as other:
        base._registerMasterIp(other.host)
        fake.ds_image[1] = T._genDataStorageData(*CONTENT, 0)
        fake.rule(0x16, "before", [(other.host, telegram(0x67, 0, b"late"))])
        assert master.getDataStorage(1) == CONTENT + (None,)
        assert base._readBuffer == {other.host: telegram(0x67, 0, b"late")}


def test_other_masters_wait_for_the_transfer(master, base, fake, ns):
    with FakeTmgMaster("127.0.10.2", broadcast=False) as other:
        base._registerMasterIp(other.host)
        done = []
        t = threading.Thread(target=lambda: (master.setDataStorage(1, *CONTENT, 0), done.append("transfer")))
        t.start()
        assert wait_for(lambda: fake.count(0x18) == 1)
        base._processTMG(other.host, "0500026700", None)
        done.append("other")
        t.join(5)
        assert done == ["transfer", "other"]
