"""Data storage of a simulated master: the stored copy per port, and upload, download and
clear commands with the master events of each event mode."""
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin

from quellin.sim_doubles import plug
from support.device_description import DeviceDescription

M = _Quellin.IoddMasterDriver
DS, Cmd = M.DataStorageCfg, M.DataStorageCmd
EventType, EventMode = _Quellin.Corvane.EventType, _Quellin.Corvane.EventMode
UPLOAD, DOWNLOAD, CLEAR = Cmd.UPLOAD, Cmd.DOWNLOAD, Cmd.CLEAR


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


def setup(base, mode="TMG", cfg=DS.ENABLED, device=True):
    master = base.createSimMasterDriver("m", 2, mode)
    iodd = DeviceDescription(vendorId=1557, deviceId=3, params={(60, 0): b"\x01", (61, 1): b"\x02\x03"})
    if device:
        plug(master, 1, iodd=iodd)
    master.core.setPortConfig(1, dsCfg=cfg)
    master.connect({"activatePorts": "off"}, check=True)
    return master, iodd


def codes(master):
    found = []
    while True:
        port, event, _ = master.readEvent()
        if port is None:
            return found
        assert event[1:3] == (EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
        found.append(event[0])


class TestStoredCopy:
    def test_empty_and_stored(self, conn):
        first, second = conn.getDataStorage(1), conn.getDataStorage(1)
        assert first == (0, 0, 0, [], {}, 0) and first[3] is not second[3] and first[4] is not second[4]
        indexes, data = [(60, 0)], {(60, 0): b"\x01"}
        assert conn.setDataStorage(1, 291, 7, 99, indexes, data, "e") is None
        stored = conn.getDataStorage(1)
        assert stored == (291, 7, 99, indexes, data, "e") and stored[3] is indexes and stored[4] is data
        conn.setDataStorage(1, 1, 2, 3, [], {}, 0)
        assert conn.getDataStorage(1)[0] == 1
        with pytest.raises(IndexError):
            conn.getDataStorage(16)

    def test_checks(self, sim):
        with pytest.raises(Tarvosk.MasterNotConnectedException):
            sim.getDataStorage(0)
        sim.connect(check=True)
        sim.core._valid = False
        with raises(Tarvosk.DriverException, "Simulation master instance is invalid"):
            sim.setDataStorage(0, 1, 2, 3, [], {}, 0)


class TestCommands:
    @pytest.mark.parametrize("mode, code", [("TMG", [51]), ("STD", [65319]), ("IFM", [])])
    def test_upload(self, base, mode, code):
        master, iodd = setup(base, mode)
        master.dataStorageCommand(1, UPLOAD)
        vid, did, chksum, indexList, dsdata, ds0 = master.core._dataStorage[1]
        assert (vid, did, chksum) == (1557, 3, iodd.dataStorage.checksum)
        assert indexList == [(60, 0), (61, 1)] and dsdata == iodd.dataStorage.params and ds0 == 0
        assert codes(master) == code

    def test_disabled_port_does_nothing(self, base):
        master, iodd = setup(base, cfg=DS.DISABLED)
        for cmd in (UPLOAD, DOWNLOAD):
            master.dataStorageCommand(1, cmd)
        assert master.core._dataStorage[1] is None and codes(master) == []

    def test_clear(self, base):
        master, _ = setup(base)
        master.setDataStorage(1, 1, 2, 3, [], {}, 0)
        master.dataStorageCommand(1, 3)
        assert master.core._dataStorage[1] is None and codes(master) == [40]
        master.setDataStorage(0, 1, 2, 3, [], {}, 0)
        master.dataStorageCommand(0, CLEAR)
        assert master.core._dataStorage[0] is None and codes(master) == []

    @pytest.mark.parametrize("mode", ["STD", "IFM"])
    def test_clear_raises_no_event_outside_tmg(self, base, mode):
        master, _ = setup(base, mode)
        master.dataStorageCommand(1, CLEAR)
        assert codes(master) == []

    def test_download(self, base):
        master, iodd = setup(base)
        master.dataStorageCommand(1, UPLOAD)
        codes(master)
        master.dataStorageCommand(1, DOWNLOAD)
        assert codes(master) == [40] and iodd.dataStorage.written == []
        stored = master.core._dataStorage[1]
        iodd.dataStorage.params = {(60, 0): b"\x09"}
        master.dataStorageCommand(1, DOWNLOAD, "caller")
        assert codes(master) == [50] and iodd.dataStorage.params == stored[4]
        assert iodd.master.dataStorage.calls == [(stored[4], "caller", stored[3], stored[2], 1557, 3, 1, None, 0)]
        assert master.core._dataStorage[1] is stored

    def test_download_without_copy_does_nothing(self, base):
        master, iodd = setup(base)
        master.dataStorageCommand(1, DOWNLOAD)
        assert master.core._dataStorage[1] is None and codes(master) == [] and iodd.dataStorage.written == []

    def test_invalid_copy_turns_any_command_into_an_upload(self, base):
        master, _ = setup(base, cfg=DS.DOWNLOAD)
        master.dataStorageCommand(1, DOWNLOAD)
        assert master.core._dataStorage[1] is not None and codes(master) == [51]
        master.core.setPortConfig(1, dsCfg=DS.UPLOAD_DOWNLOAD)
        master.dataStorageCommand(1, CLEAR)
        assert master.core._dataStorage[1] is None and codes(master) == [40]
        master.dataStorageCommand(1, CLEAR)
        assert master.core._dataStorage[1] is not None and codes(master) == [51]

    def test_no_device(self, base):
        master, _ = setup(base, cfg=DS.UPLOAD_DOWNLOAD, device=False)
        for cmd in (UPLOAD, DOWNLOAD, CLEAR):
            master.dataStorageCommand(1, cmd)
        assert master.core._dataStorage[1] is None and codes(master) == []

    def test_works_disconnected_but_checks_the_port(self, base):
        master, _ = setup(base)
        master.disconnect()
        master.dataStorageCommand(1, UPLOAD)
        assert master.core._dataStorage[1] is not None
        with pytest.raises(IndexError):
            master.dataStorageCommand(2, UPLOAD)
