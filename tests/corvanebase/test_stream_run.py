"""Process-data streams against the scripted master: samples into table, file, plot and
callback, the stream timer's ticks, and the stop with its waits."""
import datetime
import pathlib
import threading
import time
import warnings

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
from support.data_master import DeviceObject, DataMaster, stream_master  # noqa: F401 (fixture)

plt = C.plt
FMT = "%Y-%m-%d %H:%M:%S.%f"
MS = datetime.timedelta(milliseconds=1)


@pytest.fixture
def master(stream_master):
    return stream_master


def fileRows(path):
    text = pathlib.Path(path).read_bytes().decode("utf-8")
    assert text.endswith("\r\n")
    return [row.split("\t") for row in text[:-2].split("\r\n")]


def wait_for(condition, limit=5.0):
    """Waits until `condition()` holds; true when it does within `limit` seconds."""
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def streamThreads():
    return [t for t in threading.enumerate() if t.name.startswith("StreamTimer")]


class TestStreams:
    def test_hardware_stream_to_table_and_file(self, master, tmp_path):
        path = tmp_path / "s.txt"
        master.feed(b"\x0a\x1b\xff", b"\x01\x02", b"\x00")
        master.finishSamples.append(b"\x03")
        master.streamProcessDataStart(2, str(path), 100, format=FMT)
        table = master.streamProcessDataStop(maxNumber=3)
        assert not streamThreads() and not master.isStreamingActive() and master.eventChecking
        assert ("stop", 2) in master.calls and ("finishingRead", True) in master.calls
        # The finishing read takes what the master still holds; the full table drops it.
        assert not master.finishSamples
        assert [r[1:] for r in table.rows] == [[b"\x0a\x1b\xff"], [b"\x01\x02"], [b"\x00"]]
        times = [r[0] for r in table.rows]
        assert [b - a for a, b in zip(times, times[1:])] == [100 * MS] * 2
        assert fileRows(path) == [["time", "PD (hex)"]] + [[t.strftime(FMT), h] for t, h in
                                                          zip(times, ["0A 1B FF", "01 02", "00"])]
        assert master._pdFile is None and master.getStreamTable() is table

    def test_stop_at_once_collects_the_last_samples(self, master):
        master.feed(b"\x01", b"\x02")
        master.finishSamples.append(b"\x03")
        master.streamProcessDataStart(1, sampleTimeMs=20000)
        table = master.streamProcessDataStop()
        assert [r[1] for r in table.rows] == [b"\x01", b"\x02", b"\x03"] and not streamThreads()

    def test_timed_stream_with_device_object(self, master, tmp_path):
        path = tmp_path / "s.txt"
        master.pdIn.extend([b"\x00\x05", b"\x01\x00", b"\x00\x07"])
        master.streamProcessDataStart(1, str(path), 30, timedSampling=True, iodd=DeviceObject("value"))
        assert master._pdTimedReading
        table = master.streamProcessDataStop(maxNumber=3)
        assert not streamThreads() and master.eventChecking and ("stop", 1) not in master.calls
        reads = [c for c in master.calls if c[0] == "readProcessData"]
        assert reads[0] == ("readProcessData", 1, ("stat", 1), True, True)
        assert table.field_names == ["time", "Distance (UIntegerT)"]
        assert [r[1] for r in table.rows[:3]] == [5, 256, 7]
        rows = fileRows(path)
        assert rows[0] == ["time", "Distance (UIntegerT)"] and [r[1] for r in rows[1:4]] == ["5", "256", "7"]
        assert len(rows) - 1 == len(table.rows)

    def test_record_stream_and_callbacks(self, master, tmp_path):
        got = []

        def three(index, time, values):
            got.append((index, time, values))

        master.feed(b"\x15\x01", b"\x16\x00")
        master.streamProcessDataStart(1, str(tmp_path / "r.txt"), 100, iodd=DeviceObject("record"), callback=three)
        table = master.streamProcessDataStop(maxNumber=2)
        assert [r[1:] for r in table.rows] == [[0x15, True], [0x16, False]]
        assert fileRows(tmp_path / "r.txt")[1][1:] == ["21", "True"]
        index = sum((g[0] for g in got), ())
        times = sum((g[1] for g in got), ())
        records = sum((g[2] for g in got), [])
        assert index == (1, 2) and [dict(r) for r in records] == [{"temp": 0x15, "ok": True},
                                                                   {"temp": 0x16, "ok": False}]
        assert list(times) == [r[0] + 100 * MS for r in table.rows]

    def test_one_argument_callback_gets_the_sample_data(self, master):
        got = []
        master.feed(bytearray(b"\x01\x02"), b"\x03")
        master.streamProcessDataStart(1, lambda data: got.append(data), 100)
        master.streamProcessDataStop(maxNumber=2)
        values = sum((d["value"] for d in got), ())
        assert values == (258, b"\x03") and set(got[0]) == {"index", "time", "value"}

    @pytest.mark.skipif(not plt, reason="matplotlib not installed")
    def test_record_stream_plot(self, master):
        master.feed(b"\x15\x01", b"\x16\x00")
        master.streamProcessDataStart(1, sampleTimeMs=100, iodd=DeviceObject("record"), plot="value")
        master.streamProcessDataStop(maxNumber=2)
        temp, ok = (entry[0] for entry in master._pdPlot)
        assert list(temp.get_ydata()) == [0x15, 0x16] and list(ok.get_ydata()) == [True, False]
        assert list(temp.get_xdata()) == [1, 2] and temp.axes.get_ylabel() == "temp"

    def test_failing_ticks_are_counted_and_the_timer_goes_on(self, master, capsys):
        master.readError = Tarvosk.DriverException("wire down")
        with pytest.warns(UserWarning, match="wire down"):
            master.streamProcessDataStart(1, sampleTimeMs=20, timedSampling=True)
            assert wait_for(lambda: master.streamProcessDataGetNumErrors() >= 2)
            master.readError = None
            table = master.streamProcessDataStop(maxNumber=1)
        assert len(table) >= 1 and not streamThreads()
        assert master.streamProcessDataGetNumErrors() >= 2
        out = capsys.readouterr().out
        assert "ERROR: PD stream callback error: wire down" in out
        assert "Stopped PD stream timer: 127.0.0.1 (read %d values)" % len(table) in out

    def test_busy_wire_lock_skips_the_tick(self, master):
        with master._commThreadLock:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                master.streamProcessDataStart(1, sampleTimeMs=20, timedSampling=True)
                assert wait_for(lambda: master.streamProcessDataGetNumErrors() >= 1)
            assert len(master._pdTable) == 0
        master.streamProcessDataStop(maxNumber=1)
        assert len(master._pdTable) >= 1

    def test_stop_that_finds_no_data(self, master):
        master.streamProcessDataStart(1, sampleTimeMs=10)
        with pytest.raises(Tarvosk.VelmiraException) as err:
            master.streamProcessDataStop(maxNumber=1)
        assert err.value.message == "No stream data found"
        assert master.isStreamingActive() and master._pdMaxNum == 1 and not master.eventChecking
        master.streamProcessDataStop()
        assert not master.isStreamingActive() and not streamThreads() and master.eventChecking

    def test_stop_waits_only_as_long_as_samples_can_come(self, master, capsys):
        master.feed(b"\x01", b"\x02")
        t0 = time.monotonic()
        master.streamProcessDataStart(1, sampleTimeMs=10)
        table = master.streamProcessDataStop(maxNumber=50)  # 0.5 s of samples, two ever come
        waited = time.monotonic() - t0
        assert len(table) == 2 and not streamThreads()
        # the samples' time, one period and the tick's wait for the wire lock; then it gives up
        assert 0.5 <= waited < 0.5 + 0.01 + 1.0 + 0.5
        assert "Stream stopped after 2 of 50 samples" in capsys.readouterr().out

    def test_stop_command_failure(self, master):
        master.stopError = Tarvosk.DriverException("no answer")
        master.streamProcessDataStart(1, sampleTimeMs=1000)
        with pytest.raises(Tarvosk.DriverException, match="no answer"):
            master.streamProcessDataStop()
        assert master.isStreamingActive() and not master._threadLock.locked()
        master.stopError = None
        master.streamProcessDataStop()
        assert not streamThreads()

    def test_stop_without_stream(self, master):
        for op in (master.streamProcessDataStop, master.streamProcessDataEstimatedTime):
            with pytest.raises(Tarvosk.VelmiraException) as err:
                op()
            assert err.value.message == "Process data streaming not started. Please start first."

    def test_stop_timer_needs_the_lock(self, master):
        with pytest.raises(Tarvosk.DriverException):
            master._stopPdStreamTimer()


class TestTick:
    """One tick of the stream timer called directly, with a wire lock that records what the
    error count is when the tick gives the lock back."""

    class WireLock:
        def __init__(self, master):
            self.master, self.released = master, []

        def acquire(self, timeout=-1):
            return True

        def release(self):
            self.released.append(self.master._pdErrors)

    def test_tick_samples_through_the_object_and_counts_a_failure_under_the_lock(self, master):
        master._commThreadLock = lock = self.WireLock(master)
        calls = []
        master.readStreamProcessData = lambda finish=False: calls.append(finish) or 3
        master._pdStreamTimerCallback()
        assert calls == [False] and lock.released == [0] and master._pdErrors == 0

        def fail(finish=False):
            raise Tarvosk.DriverException("gone")

        master.readStreamProcessData = fail
        with pytest.warns(UserWarning, match="gone"):
            master._pdStreamTimerCallback()
        assert lock.released == [0, 1] and master._pdErrors == 1


class TestSampling:
    """readStreamProcessData called directly on a prepared stream state (no timer)."""

    def prepare(self, master, iodd=None, start=datetime.datetime(2024, 1, 1)):
        master._preparePdStream(None, iodd, "")
        master._pdStartTime, master._pdDelta, master._pdPort = start, 100 * MS, 1
        master._pdIodd = iodd

    def test_documentation_names_the_argument_and_the_result(self):
        doc = C.IoddMasterDriver.readStreamProcessData.__doc__
        assert doc.splitlines()[0] == "Read and process stream process data."
        assert "finish (bool): if True, check for finish response" in doc
        assert "number of process data received (int)" in doc

    def test_empty_queue(self, master):
        self.prepare(master)
        master._pdCallback = lambda d: pytest.fail("callback called")
        before = datetime.datetime.now()
        assert master.readStreamProcessData() == 0
        assert master._pdStartTime >= before and len(master._pdTable) == 0

    def test_finish_reads_until_the_master_has_nothing(self, master):
        self.prepare(master)
        master.finishSamples.extend([b"\x01", b"\x02"])
        assert master.readStreamProcessData() == 0
        assert master.readStreamProcessData(finish=True) == 2

    def test_full_table_drops_samples(self, master):
        self.prepare(master)
        master._pdMaxNum = 5
        master.feed(*[bytes([i]) for i in range(8)])
        assert master.readStreamProcessData() == 5
        assert len(master._pdTable) == 5 and not master.samples

    def test_record_item_without_column_is_a_key_error_of_its_name(self, master):
        dev = DeviceObject("record")
        dev._parseProcessDataIn = lambda data, readNamedValues=None: {"temp": 1, "other": 2}
        self.prepare(master, dev)
        master._pdCallback = lambda data: pytest.fail("callback called")
        master.feed(b"\x01\x02")
        with pytest.raises(KeyError) as caught:
            master.readStreamProcessData()
        assert caught.value.args == ("other",)

    def test_time_stamps_never_repeat_after_a_failed_call(self, master):
        dev = DeviceObject("value")
        dev._parseProcessDataIn = lambda data, readNamedValues=None: 1 // data[0]
        start = datetime.datetime.now() + datetime.timedelta(seconds=60)  # stamps ahead of the clock
        self.prepare(master, dev, start)
        master.feed(b"\x01", b"\x02", b"\x00")
        with pytest.raises(ZeroDivisionError):
            master.readStreamProcessData()
        master.feed(b"\x03")
        master.readStreamProcessData()
        times = [r[0] for r in master._pdTable.rows]
        assert times[:2] == [start, start + 100 * MS] and times[2] > times[1]

    def test_time_stamps_advance_when_the_callback_fails(self, master):
        self.prepare(master)
        master._pdCallback = lambda data: 1 / 0
        master.feed(b"\x01")
        with pytest.raises(ZeroDivisionError):
            master.readStreamProcessData()
        master.feed(b"\x02")
        with pytest.raises(ZeroDivisionError):
            master.readStreamProcessData()
        first, second = (r[0] for r in master._pdTable.rows)
        assert second > first

    @pytest.mark.skipif(not plt, reason="matplotlib not installed")
    def test_plot_lines(self, master):
        self.prepare(master, DeviceObject("value"))
        line = plt.figure().add_subplot().plot([float("nan")], [float("nan")])[0]
        limited = plt.figure().add_subplot().plot([float("nan")], [float("nan")])[0]
        master._pdPlot = [[line, "index", "value"], [limited, None, "value", 100]]
        master.feed(*[bytes([i]) for i in range(1, 51)])
        master.readStreamProcessData()
        assert list(master._pdPlot[0][0].get_xdata()) == list(range(1, 51))
        master.feed(*[bytes([i % 256]) for i in range(51, 151)])
        master.readStreamProcessData()
        x, y = master._pdPlot[0][0].get_xdata(), master._pdPlot[0][0].get_ydata()
        assert list(x) == list(range(1, 151)) and list(y) == list(range(1, 151))
        lx, ly = master._pdPlot[1][0].get_xdata(), master._pdPlot[1][0].get_ydata()
        assert list(lx) == list(range(1, 101)) and list(ly) == list(range(51, 151))
        assert master._pdPlot[0][0] is not line and line.axes is None


class TestStopCount:
    @pytest.mark.parametrize("sampleTimeMs,rows,maxNumber,maxDurationSecs,num,est", [
        (100, 0, 0, 0, 0, 0),
        (100, 0, 100, 1, 10, 1.0),
        (100, 0, 0, 0.01, 1, 0.1),
        (100, 5, 5, 0, 0, 0),
        (100, 0, -3, 0, 0, 0),
        (100, 4, 10, 0, 10, 1.0),
        (100, 0, 3, 10, 3, 0.3),
        (100, 0, 0, 2.5, 25.0, 2.5),
    ])
    def test_count_and_estimate(self, master, sampleTimeMs, rows, maxNumber, maxDurationSecs, num, est):
        master._preparePdStream(None, None, "")
        for _ in range(rows):
            master._pdTable.add_row([0, b""])
        master._pdTimer, master._pdSampleTimeMs = object(), sampleTimeMs
        got = master._streamProcessDataStopTime(None, maxNumber, maxDurationSecs)
        assert got == (num, est) and type(got[0]) is type(num)
        assert master.streamProcessDataEstimatedTime(maxNumber=maxNumber, maxDurationSecs=maxDurationSecs) == est
        master._pdTimer = None
