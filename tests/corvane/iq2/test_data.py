"""Process data, the refused pin and multi-data operations, the data-storage upload and
the software-sampled stream of an IQ2 master."""
import platform
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V

DSCmd = V.IoddMasterDriver.DataStorageCmd


class TestProcessData:
    def test_read(self, master, model):
        model.pdIn = b"\x0a\x0b"
        assert master.readProcessData(5, None) == b"\x0a\x0b" == master.readSioInput(0, None)
        model.pdIn = b""
        assert master.readProcessData(0, None) == b""

    def test_write_waits_for_the_pd_out_flag(self, master, model, sleeps):
        model.pdOutSetPolls = 2
        n = len(model.log)
        assert master.writeProcessData(0, b"\x77", None) == 0
        assert [c for _, c, _ in model.log[n:]] == [0x23, 0x22, 0x22, 0x22] and model.pdOut == b"\x77"
        assert sleeps.count(0.001) == 2

    def test_write_without_pending_flag_is_two_exchanges(self, master, model, sleeps):
        n = len(model.log)
        assert master.writeSioOutput(0, b"\x01", None) == 0
        assert [c for _, c, _ in model.log[n:]] == [0x23, 0x22] and 0.001 not in sleeps

    def test_flag_that_never_clears(self, master, model, sleeps, capsys):
        model.pdOutSetPolls = -1
        n = len(model.log)
        assert master.writeProcessData(0, b"\x01", None) == 0
        assert len(model.log) - n == 201 and sleeps.count(0.001) == 200
        assert "%s: process data out still pending after 200 polls" % master.address in capsys.readouterr().out

    @pytest.mark.parametrize("value", [True, 1])
    def test_sio_output_of_a_number_is_refused(self, master, model, value):
        n = len(model.log)
        with pytest.raises(TypeError):
            master.writeSioOutput(0, value, None)
        assert len(model.log) == n

    def test_transfer_reads_before_writing(self, master, model):
        model.pdIn = b"\x55"
        n = len(model.log)
        assert master.transferProcessData(0, b"\x66", None) == b"\x55"
        assert [c for _, c, _ in model.log[n:]] == [0x22, 0x23, 0x22]

    @pytest.mark.parametrize("call", [
        lambda m: m.getWriteProcessData(0, None), lambda m: m.readDigitalInput(0, None),
        lambda m: m.writeDigitalOutput(0, 1, None), lambda m: m.getWriteDigitalOutput(0, None),
        lambda m: m.getWriteSioOutput(0, None), lambda m: m.prepareMultiData(None, None, 1, 2),
        lambda m: m.readMultiData(None, None), lambda m: m.getDataStorage(0),
        lambda m: m.setDataStorage(0, 1, 2, 3, [], b"", b""), lambda m: m.parseStreamProcessDataCmd(b"", True),
        lambda m: m.streamProcessDataStopCmd(),
    ])
    def test_refused(self, master, model, call):
        n = len(model.log)
        with pytest.raises(Tarvosk.NotSupportedError, match="^Not supported by this master$"):
            call(master)
        assert len(model.log) == n

    def test_write_multi_data_is_abstract(self, master):
        with pytest.raises(Tarvosk.NotImplementedAbstract):
            master.writeMultiData(None, None, None, None)


class TestDataStorage:
    @pytest.mark.parametrize("cmd", [DSCmd.UPLOAD, 1])
    def test_upload_is_a_system_command(self, master, model, cmd):
        n = len(model.log)
        assert master.dataStorageCommand(1, cmd) is None
        assert [(c, d) for _, c, d in model.log[n:] if c == 0x24] == [(0x24, b"\x00\x02\x00\x05")]

    @pytest.mark.parametrize("cmd", [DSCmd.DOWNLOAD, DSCmd.CLEAR])
    def test_other_commands_refused(self, master, model, cmd):
        n = len(model.log)
        with pytest.raises(Tarvosk.NotSupportedError, match="Data Storage command not supported by Iq2 masters"):
            master.dataStorageCommand(1, cmd)
        assert len(model.log) == n


class TestStreamStart:
    def test_streaming_limits(self, master, monkeypatch):
        assert master.getStreamingSpec() == (2147483647, 1, -1, 1)
        monkeypatch.setattr(platform, "system", lambda: "Windows")
        assert master.getStreamingSpec() == (2147483647, 1, -1, 50)

    @pytest.mark.parametrize("args, result", [
        ((), (-1, 100.0)), ((12.34,), (-1, 12.3)), ((1,), (-1, 1.0)), ((60000,), (-1, 60000.0)),
        ((5, True), (-1, 5.0)),
    ])
    def test_timed_sampling(self, master, args, result):
        code, t = master.streamProcessDataStartCmd(1, *args)
        assert code == result[0] and t == pytest.approx(result[1])

    @pytest.mark.parametrize("args, exc, text", [
        ((0.5,), Tarvosk.NotSupportedError, "Hardware streaming not available: "),
        ((100, False), Tarvosk.NotSupportedError, "Hardware streaming not available: "),
        ((0.5, True), Tarvosk.DriverException, r"Too low sample time \(min. is 1.0 ms, hw=False\): "),
        ((70000,), Tarvosk.DriverException, r"Too high sample time \(max. is 60000.0 ms, hw=False\): "),
    ])
    def test_refused_sample_times(self, master, args, exc, text):
        with pytest.raises(exc, match=text + master.address):
            master.streamProcessDataStartCmd(1, *args)

    def test_windows_limit(self, master, monkeypatch):
        monkeypatch.setattr(platform, "system", lambda: "Windows")
        with pytest.raises(Tarvosk.NotSupportedError):
            master.streamProcessDataStartCmd(1, 20)
        with pytest.raises(Tarvosk.DriverException, match=r"min. is 50.0 ms"):
            master.streamProcessDataStartCmd(1, 20, True)


class TestStreamStop:
    def test_a_sample_cut_off_by_the_stop_is_one_failed_tick(self, master, recwarn, monkeypatch):
        """The next sample waits for the master's lock, which the stop holds while it waits
        for the stream timer: the sample gives up, counts as one failed tick, and nothing
        leaves the timer's thread (no uncaught exception, no warning of a fault)."""
        uncaught = []
        monkeypatch.setattr(threading, "excepthook", uncaught.append)
        master.streamProcessDataStart(0, sampleTimeMs=10)
        with master._threadLock:
            deadline = time.monotonic() + 5
            while not master._commThreadLock.locked() and time.monotonic() < deadline:
                time.sleep(0.005)
            assert master._commThreadLock.locked(), "no sample came to wait for the lock"
            errors = master.streamProcessDataGetNumErrors()
            master._stopPdStreamTimer()  # the stop's own step, under the lock as the stop holds it
            master.enableEventChecking()
        assert master.streamProcessDataGetNumErrors() == errors + 1
        assert uncaught == []
        assert [str(w.message) for w in recwarn if "Process data stream stopped" in str(w.message)] == []
        assert not master.isStreamingActive()
