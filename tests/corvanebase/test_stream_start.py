"""Process-data stream start: arguments, plot entries, table and file preparation, the
master's start command and the failures around it."""
import datetime
import pathlib
import threading

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
from support.data_master import DeviceObject, DataMaster, stream_master  # noqa: F401 (fixture)

plt = C.plt
SLOW = 20000  # a hardware sample time whose timer (period 10 s) never ticks during a test


@pytest.fixture
def master(stream_master):
    return stream_master


def lines(path):
    return pathlib.Path(path).read_bytes().decode("utf-8").split("\r\n")


def test_fresh_master_has_no_stream(master):
    assert not master.isStreamingActive() and not master.isStreamingActive(1)
    assert master.getStreamTable() is None and master.streamProcessDataGetNumErrors() == 0


class TestStart:
    @pytest.mark.parametrize("result,requested,period,hw,warned", [
        ((0, 100), 100, 0.2, True, False),
        ((0, 1000), 1000, 0.5, True, False),
        ((-1, 100), 100, 0.1, False, False),
        ((-1, 99.9), 100, 0.0999, False, True),
    ])
    def test_start_result(self, master, capsys, result, requested, period, hw, warned):
        master.startResult = result
        master.streamProcessDataStart(2, sampleTimeMs=requested)
        timer = master._pdTimer
        assert timer.is_alive() and timer.interval == pytest.approx(period)
        assert timer.name == "StreamTimer (Sim: 127.0.0.1 port 2)"
        assert master._pdTimedReading is (not hw) and master._pdSampleTimeMs == result[1]
        assert master._pdDelta == datetime.timedelta(milliseconds=result[1])
        assert master.isStreamingActive() and master.isStreamingActive(2) and not master.isStreamingActive(1)
        assert master.calls[0] == ("start", 2, requested, None, False) and not master.eventChecking
        out = capsys.readouterr().out
        assert ("Starting PD stream timer: 127.0.0.1 (period %ss, sampleTime %sms, hw=%s)"
                % (timer.interval, result[1], hw)) in out
        assert ("Stream process data sample time set to 99.9 ms (requested: 100 ms)" in out) is warned
        master.streamProcessDataStop()
        assert not timer.is_alive() and master._pdTimer is None and master.eventChecking

    def test_first_time_stamp(self, master):
        before = datetime.datetime.now()
        master.streamProcessDataStart(1, sampleTimeMs=SLOW)
        start = master._pdStartTime - master._pdDelta
        assert before <= start <= master.startedAt
        master.streamProcessDataStop()

    def test_defaults_and_device_selection(self, master):
        dev = DeviceObject("value")
        master.streamProcessDataStart(1, iodd=dev)
        assert master.calls[0] == ("start", 1, 100, None, False)
        assert dev.calls[0] == "selectProcessData" and dev.calls[1] == ("info", "default", "in")
        master.streamProcessDataStop()
        dev.calls.clear()
        master.streamProcessDataStart(1, None, SLOW, False, dev)
        assert "selectProcessData" not in dev.calls
        master.streamProcessDataStop()

    @pytest.mark.parametrize("sampleTimeMs", [0, -5])
    def test_sample_time_refused_first(self, master, sampleTimeMs):
        master._checkRefreshConnection = lambda: pytest.fail("connection refreshed")
        dev = DeviceObject("value")
        with pytest.raises(ValueError, match="^Sample time should be > 0$"):
            master.streamProcessDataStart(1, sampleTimeMs=sampleTimeMs, iodd=dev)
        assert dev.calls == [] and master.calls == []

    def test_function_as_file_name_is_the_callback(self, master, tmp_path):
        def callback(data):
            pass

        master.streamProcessDataStart(1, callback, SLOW)
        assert master._pdCallback is callback and master._pdFile is None
        master.streamProcessDataStop()
        with pytest.raises(ValueError, match="^Callback is specified twice. Use only one of both options!$"):
            master.streamProcessDataStart(1, callback, callback=callback)

    @pytest.mark.skipif(not plt, reason="matplotlib not installed")
    def test_other_objects_as_file_name_are_the_plot(self, master, tmp_path):
        master.streamProcessDataStart(1, [(None, "index", "value")], SLOW)
        assert len(master._pdPlot) == 1 and master._pdFile is None
        master.streamProcessDataStop()
        path = tmp_path / "x.txt"
        with pytest.raises(ValueError, match="^Plot is specified twice. Use only one of both options!$"):
            master.streamProcessDataStart(1, path, plot=True)
        with pytest.raises(TypeError):
            master.streamProcessDataStart(1, path)
        assert not path.exists() and not master.isStreamingActive()

    def test_second_start_leaves_the_running_stream_alone(self, master, tmp_path):
        master.streamProcessDataStart(1, str(tmp_path / "a.txt"), SLOW)
        table, file = master._pdTable, master._pdFile
        with pytest.raises(Tarvosk.VelmiraException) as err:
            master.streamProcessDataStart(2, str(tmp_path / "b.txt"), SLOW)
        assert err.value.message == "Process data streaming already running"
        assert master._pdTable is table and master._pdFile is file and not file.closed
        assert master._pdPort == 1 and not (tmp_path / "b.txt").exists()
        master.streamProcessDataStop()
        assert file.closed

    @pytest.mark.parametrize("result,text", [((5, 100), "code 0x5"), ((26, 100), "code 0x1A")])
    def test_refused_by_the_master(self, master, tmp_path, result, text):
        master.startResult = result
        with pytest.raises(Tarvosk.DriverException) as err:
            master.streamProcessDataStart(1, str(tmp_path / "s.txt"))
        assert err.value.message == "Failed to start process data stream: " + text
        assert master.eventChecking and not master.isStreamingActive()
        assert master._pdFile is None and master._pdWriter is None
        assert ("stop", 1) not in master.calls

    @pytest.mark.parametrize("result", [(0,), (0, 100, 1)])
    def test_start_result_of_wrong_shape(self, master, result):
        master.startResult = result
        with pytest.raises(ValueError):
            master.streamProcessDataStart(1)
        assert master.eventChecking and not master.isStreamingActive()

    def test_master_errors_pass_and_event_checking_returns(self, master):
        master.startError = Tarvosk.NotSupportedError("Hardware streaming not available: x")
        with pytest.raises(Tarvosk.NotSupportedError):
            master.streamProcessDataStart(1)
        assert master.eventChecking and not master.isStreamingActive()

    def test_failure_after_the_master_streams_stops_it(self, master, tmp_path):
        class Broken(DataMaster):
            @staticmethod
            def driverName():
                raise RuntimeError("no name")

        broken = Broken()
        path = tmp_path / "s.txt"
        before = threading.active_count()
        with pytest.raises(RuntimeError, match="no name"):
            broken.streamProcessDataStart(3, str(path), SLOW)
        assert ("stop", 3) in broken.calls and broken.eventChecking
        assert broken._pdFile is None and broken._pdTimer is None and not broken.isStreamingActive()
        assert threading.active_count() == before

    def test_a_stream_without_file_never_writes_the_file_of_an_earlier_one(self, master, tmp_path):
        path = tmp_path / "s.txt"
        master.startResult = (7, 100)
        with pytest.raises(Tarvosk.DriverException):
            master.streamProcessDataStart(1, str(path))
        master.startResult = None
        master.feed(b"\x01", b"\x02")
        master.streamProcessDataStart(1, sampleTimeMs=SLOW)
        master.streamProcessDataStop()
        assert len(master.getStreamTable()) == 2
        assert lines(path) == ["time\tPD (hex)", ""]


class TestPreparation:
    @pytest.mark.parametrize("kind,columns", [
        ("raw", ["time", "PD (hex)"]),
        ("value", ["time", "Distance (UIntegerT)"]),
        ("record", ["time", "temp (IntegerT)", "ok (BooleanT)"]),
    ])
    def test_columns_and_header(self, master, tmp_path, kind, columns):
        path = tmp_path / "s.txt"
        master._preparePdStream(str(path), DeviceObject(kind) if kind != "raw" else None, "%H")
        master._pdFile.close()
        assert master._pdTable.field_names == columns and master._pdTimeFormat == "%H"
        assert lines(path) == ["\t".join(columns), ""]

    def test_append_writes_no_header(self, master, tmp_path):
        path = tmp_path / "s.txt"
        path.write_bytes(b"old\r\n")
        master._preparePdStream(str(path), None, "", append=True)
        master._pdFile.close()
        master._preparePdStream(str(tmp_path / "new.txt"), None, "", True)
        master._pdFile.close()
        assert path.read_bytes() == b"old\r\n" and (tmp_path / "new.txt").read_bytes() == b""
        master._preparePdStream(str(path), None, "")
        master._pdFile.close()
        assert lines(path) == ["time\tPD (hex)", ""]

    def test_no_file(self, master):
        master._preparePdStream("", None, "")
        assert master._pdFile is None and master._pdWriter is None and master._pdTable is not None

    def test_device_without_process_data_in(self, master):
        with pytest.raises(Tarvosk.VelmiraException) as err:
            master._preparePdStream(None, DeviceObject("none"), "")
        assert err.value.message == "No process data in definition available"

    @pytest.mark.parametrize("kind,plot,bad", [
        ("raw", [[None, "index", "value"], [None, None, "time"]], None),
        ("raw", [[None, "index", "temp"]], "temp"),
        ("raw", [[None, "idx"]], "idx"),
        ("value", [[None, "time", "value", 10]], None),
        ("record", [[None, "index", "temp"], [None, "time", "ok"]], None),
        ("record", [[None, "index", "value"], [None, "index", "temp"]], "value"),
    ])
    def test_plot_data_names(self, master, kind, plot, bad):
        dev = DeviceObject(kind) if kind != "raw" else None
        if bad is None:
            master._preparePdStream(None, dev, "", plot=plot)
        else:
            with pytest.raises(ValueError, match="^Invalid data name: '%s'$" % bad):
                master._preparePdStream(None, dev, "", plot=plot)


@pytest.mark.skipif(not plt, reason="matplotlib not installed")
class TestPlotEntries:
    def start(self, master, plot, kind="raw"):
        master.streamProcessDataStart(1, sampleTimeMs=SLOW, plot=plot, iodd=DeviceObject(kind) if kind != "raw" else None)
        entries = master._pdPlot
        master.streamProcessDataStop()
        return entries

    @pytest.mark.parametrize("plot", [True, 1, "value", (None, "index", "value")])
    def test_one_new_figure(self, master, plot):
        (entry,) = self.start(master, plot)
        assert isinstance(entry, list) and entry[1:] == ["index", "value"]
        assert isinstance(entry[0], plt.Line2D) and entry[0].axes.get_ylabel() == "value"
        assert len(plt.get_fignums()) == 1

    def test_figure_number(self, master):
        (entry,) = self.start(master, 2)
        assert plt.fignum_exists(2) and entry[0].figure is plt.figure(2)

    def test_entries_on_their_own_figures_and_point_limit(self, master):
        entries = self.start(master, [(None, "index", "value"), [None, None, "value", 50]])
        assert len(plt.get_fignums()) == 2 and entries[1][0].axes.get_xlim() == (1, 50)

    def test_record_item_is_not_expanded(self, master):
        (entry,) = self.start(master, "temp", "record")
        assert entry[2] == "temp" and entry[0].axes.get_ylabel() == "temp"

    @pytest.mark.parametrize("plot", [["temp", "ok"], "value", True])
    def test_record_expansion(self, master, plot):
        entries = self.start(master, plot, "record")
        assert [e[2] for e in entries] == ["temp", "ok"]
        geometry = [e[0].axes.get_subplotspec().get_geometry() for e in entries]
        assert geometry == [(2, 1, 0, 0), (2, 1, 1, 1)] and entries[0][0].figure is entries[1][0].figure

    def test_record_expansion_on_given_axes(self, master):
        ax = plt.figure().add_subplot()
        entries = self.start(master, [(ax, "index", "value")], "record")
        assert [e[0].axes for e in entries] == [ax, ax] and [e[2] for e in entries] == ["temp", "ok"]

    def test_without_matplotlib(self, master, monkeypatch):
        monkeypatch.setattr(C, "plt", None)
        with pytest.raises(Tarvosk.VelmiraException) as err:
            master.streamProcessDataStart(1, plot=True)
        assert err.value.message == "Please install `matplotlib` library to use the plot functionality"
        master.streamProcessDataStart(1, sampleTimeMs=SLOW, plot=None)
        master.streamProcessDataStop()
