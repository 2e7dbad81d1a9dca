"""System commands, Data Storage commands, block parameterisation and the upload request."""
import pytest

from kestrix.base import _Quellin
from quellin.simdevice_common import DataStorageCfg, Mode, ParamState, configure, events, isdu
from support.device_description import SYSTEM_COMMANDS, sample_device

OLD, NEW, OTHER = (500).to_bytes(2, "big"), (600).to_bytes(2, "big"), (700).to_bytes(2, "big")


@pytest.fixture
def core(sim):
    return sample_device().createSim(sim, 1).core


def cmd(core, value):
    core.write(2, 0, bytes([value]))


class TestSystemCommands:
    @pytest.mark.parametrize("value", [128, 129, 3])
    def test_undefined_command_is_refused(self, sim, value):
        commands = {k: v for k, v in SYSTEM_COMMANDS.items() if k not in (128, 129, 3)}
        desc = sample_device()
        desc._variables[2]["values"] = commands
        core = desc.createSim(sim, 1).core
        core.write(65, 0, NEW)
        with isdu("Function not available"):
            core._execSysCmd(value)
        assert core.data[65] == NEW and core._blockparamState is ParamState.INACTIVE

    def test_other_defined_command_changes_nothing(self, core):
        core.write(65, 0, NEW)
        cmd(core, 130)
        assert core.data[65] == NEW and core._blockparamState is ParamState.INACTIVE

    def test_download_block_is_merged_at_its_end(self, core):
        cmd(core, 3)
        core.write(65, 0, NEW)
        core.write(67, 0, b"\x02")
        assert core.read(65) == OLD and core.read(67) == b"\x01"
        cmd(core, 4)
        assert core.read(65) == NEW and core.read(67) == b"\x02" and core._blockWriteData == {}

    @pytest.mark.parametrize("end", [2, 6])
    def test_upload_end_and_break_discard_the_block(self, core, end):
        cmd(core, 3)
        core.write(65, 0, NEW)
        cmd(core, end)
        assert core.read(65) == OLD and core._blockWriteData == {} and core._blockparamState is ParamState.INACTIVE

    def test_a_new_start_discards_the_earlier_block(self, core):
        cmd(core, 3)
        core.write(65, 0, NEW)
        core.write(67, 0, b"\x02")
        cmd(core, 3)
        core.write(65, 0, OTHER)
        cmd(core, 4)
        assert core.read(65) == OTHER and core.read(67) == b"\x01"

    @pytest.mark.parametrize("value", [2, 4, 6])
    def test_end_without_block_is_refused(self, core, value):
        with isdu("Function temporarily unavailable"):
            cmd(core, value)

    def test_upload_start_then_download_end_runs_the_check(self, core):
        seen = []
        core.setBlockParamWriteCheckDataCallback(lambda view: seen.append(dict(view._blockdata)) or True)
        cmd(core, 1)
        cmd(core, 4)
        assert seen == [{}]

    @pytest.mark.parametrize("answer, value", [(False, OLD), (True, NEW), (0, OLD)])
    def test_block_check_decides(self, core, answer, value):
        views = []
        core.setBlockParamWriteCheckDataCallback(lambda view: views.append(view) or answer)
        cmd(core, 3)
        core.write(65, 0, NEW)
        cmd(core, 4)
        assert core.read(65) == value and core._blockWriteData == {}
        assert views[0]._blockdata == {} and views[0]._ioc is core.iodd  # the view shares the buffer

    def test_block_view_reads_through_the_device_object(self, conn):
        desc = sample_device()
        drv = desc.createSim(conn, 1)
        seen = []

        def check(view):
            seen.append((view.read("Switch Point"), view.read(67), view.readRaw(65), view.readRaw()))
            return True

        drv.setBlockParamWriteCheckDataCallback(check)
        drv.connect()
        drv.write(2, 0, b"\x03")
        drv.write(65, 0, NEW)
        drv.write(2, 0, b"\x04")
        assert seen == [(600, 1, NEW, [65])]
        drv.setBlockParamWriteCheckDataCallback(None)
        assert drv.core._blockParamWriteCheckDataCallback is None
        drv.disconnect()

    def test_failing_check_keeps_the_buffer(self, core):
        def check(view):
            raise RuntimeError("check")

        core.setBlockParamWriteCheckDataCallback(check)
        cmd(core, 3)
        core.write(65, 0, NEW)
        with pytest.raises(RuntimeError):
            cmd(core, 4)
        assert core._blockparamState is ParamState.INACTIVE and core._blockWriteData == {65: NEW}

    def test_write_callback_registration(self, core):
        first, second = (lambda *a: None), (lambda *a: None)
        core.setWriteCallback(65, 0, None)
        core.setWriteCallback(65, 0, first)
        core.setWriteCallback(65, 0, second)
        assert core._writeCallback == {(65, 0): second}
        core.setWriteCallback(65, 0, None)
        assert core._writeCallback == {}


class TestDataStorageCommands:
    def ds(self, core, value):
        core.write(3, 1, bytes([value]))

    @pytest.mark.parametrize("value", [2, 4])
    def test_end_after_reset_is_refused(self, core, value):
        with isdu("Function temporarily unavailable"):
            self.ds(core, value)

    @pytest.mark.parametrize("start, end", [(1, 4), (3, 2), (1, 2)])
    def test_any_end_closes_any_start(self, core, start, end):
        self.ds(core, start)
        assert core._dsState is (ParamState.UPLOAD if start == 1 else ParamState.DOWNLOAD)
        self.ds(core, end)
        assert core._dsState is ParamState.INACTIVE

    def test_break_in_every_state(self, core):
        for start in (None, 1, 3):
            if start:
                self.ds(core, start)
            self.ds(core, 5)
            assert core._dsState is ParamState.INACTIVE

    def test_undefined_command(self, core):
        with isdu("Function not available"):
            core._execDsCmd(9)


class TestUploadRequest:
    @pytest.mark.parametrize("cfg, stored, asked", [
        (DataStorageCfg.UPLOAD, False, True),
        (DataStorageCfg.UPLOAD_DOWNLOAD, False, True),
        (DataStorageCfg.DOWNLOAD, False, True),
        (DataStorageCfg.DOWNLOAD, True, False),
        (DataStorageCfg.ENABLED, False, False),
        (DataStorageCfg.DISABLED, False, False),
    ])
    def test_asks_by_the_ports_configuration(self, sim, monkeypatch, cfg, stored, asked):
        core = sample_device().createSim(sim, 1).core
        configure(sim, 1, Mode.OPERATE, dsCfg=cfg)
        if stored:
            sim.core._dataStorage[1] = (1, 2, 3, [], {}, 0)
        calls = []
        monkeypatch.setattr(sim, "dataStorageCommand", lambda *a: calls.append(a), raising=False)
        cmd(core, 129)
        assert calls == ([(1, _Quellin.IoddMasterDriver.DataStorageCmd.UPLOAD, core.iodd)] if asked else [])

    def test_unplugged_device_asks_nobody(self, sim, monkeypatch):
        drv = sample_device().createSim(sim, 1)
        configure(sim, 1, Mode.OPERATE, dsCfg=DataStorageCfg.UPLOAD)
        calls = []
        monkeypatch.setattr(sim, "dataStorageCommand", lambda *a: calls.append(a), raising=False)
        drv.core._uploadRequest()
        assert len(calls) == 1  # plugged, the same request asks the master
        drv.unplug()
        drv.core._uploadRequest()
        assert len(calls) == 1

    def test_download_store_uploads_the_content(self, sim):
        core = sample_device().createSim(sim, 1).core
        configure(sim, 1, Mode.OPERATE, dsCfg=DataStorageCfg.UPLOAD)
        core.write(65, 0, NEW)
        cmd(core, 5)
        vid, did, chksum, indexList, data, ds0 = sim.core._dataStorage[1]
        assert (vid, did, indexList) == (1234, 0x0A0B0C, core.iodd._dsIndexes)
        assert data[(65, 0)] == NEW and chksum == int.from_bytes(core.read(3, 4), "big")
        assert (51, _Quellin.Corvane.EventMode.SINGLE_SHOT) in events(sim, 1)
