"""Process-data streaming of a simulated master: sample-time choice, the generator timer and
its queue, the end marker, a failing generator, and the stream's end on disconnect."""
import re
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk

from quellin.sim_doubles import plug


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


def generators():
    return [t for t in threading.enumerate() if t.name.startswith("StreamPD (")]


def wait_for(condition, secs=5.0):
    deadline = time.monotonic() + secs
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


def drain(master):
    """The samples the master layer collects after a stop, up to the end marker."""
    samples = []
    while True:
        sample = master.parseStreamProcessDataCmd(None, True)
        if sample is None:
            return samples
        samples.append(sample)


@pytest.fixture
def streaming(conn):
    """The connected master "sim" with a device at port 1 whose samples count 1, 2, 3, ..."""
    dev = plug(conn, 1)
    dev.core.setReadProcessData([bytes([0, n]) for n in range(1, 200)])
    yield conn
    if conn.core._pdStreamTimer is not None:
        conn.streamProcessDataStopCmd()


class TestStart:
    def test_hardware_streaming(self, streaming):
        assert streaming.streamProcessDataStartCmd(1, 100) == (0, 100)
        timer = streaming.core._pdStreamTimer
        assert timer.name == "StreamPD (Sim: sim port 1)" and timer.interval == 0.1
        assert streaming.core._pdPort == 1 and [t.name for t in generators()] == [timer.name]
        assert streaming.streamProcessDataStartCmd(1, 100) == (2, 0)
        assert streaming.core._pdStreamTimer is timer

    def test_whole_milliseconds(self, streaming):
        assert streaming.streamProcessDataStartCmd(1, 15.7) == (0, 15)
        assert streaming.core._pdStreamTimer.interval == 0.015

    @pytest.mark.parametrize("sampleTime, timed, result", [
        (0, None, (1, 0)), (-5, None, (1, 0)), (5, None, (-1, 5.0)), (3000, None, (-1, 3000.0)),
        (100, True, (-1, 100.0)),
    ])
    def test_no_generator(self, streaming, sampleTime, timed, result):
        assert streaming.streamProcessDataStartCmd(1, sampleTime, timed) == result
        assert streaming.core._pdStreamTimer is None and generators() == []

    @pytest.mark.parametrize("sampleTime, timed, text", [
        (5, False, "Too low sample time (min. is 10 ms, hw=True): sim"),
        (0.2, None, "Too low sample time (min. is 10 ms, hw=True): sim"),
        (3000, False, "Too high sample time (max. is 2550 ms, hw=True): sim"),
    ])
    def test_refused_sample_times(self, streaming, sampleTime, timed, text):
        with raises(Tarvosk.DriverException, text):
            streaming.streamProcessDataStartCmd(1, sampleTime, timed)
        assert streaming.core._pdStreamTimer is None


class TestSamples:
    def test_samples_in_order_then_end_marker(self, streaming):
        assert streaming._hasData() == (False, None)
        streaming.streamProcessDataStartCmd(1, 10)
        queue = streaming.core._pdStreamData
        wait_for(lambda: queue.qsize() >= 3)
        assert streaming._hasData() == (True, None)
        first = streaming.parseStreamProcessDataCmd(None, False)
        streaming.streamProcessDataStopCmd()
        assert generators() == [] and streaming.core._pdPort is None
        rest = drain(streaming)
        assert [first] + rest == [bytes([0, n]) for n in range(1, len(rest) + 2)]
        assert queue.empty() and streaming.parseStreamProcessDataCmd(None, True) is None
        with pytest.raises(Exception):
            streaming.parseStreamProcessDataCmd(None, False)

    def test_unread_samples_are_bounded_and_dropped_ones_counted(self, streaming, api, capsys):
        streaming.core._pdStreamQueueMax = 5
        streaming.streamProcessDataStartCmd(1, 10)
        wait_for(lambda: streaming.core._pdStreamDropped >= 3)
        assert streaming.core._pdStreamData.qsize() == 5
        out = capsys.readouterr().out
        assert out.count('Simulation master "sim": process data stream not read, 5 samples kept') == 1
        streaming.streamProcessDataStopCmd()
        assert drain(streaming) == [bytes([0, n]) for n in range(1, 6)]  # the end marker still comes

    def test_port_without_device(self, conn):
        conn.streamProcessDataStartCmd(5, 10)
        wait_for(lambda: not conn.core._pdStreamData.empty())
        conn.streamProcessDataStopCmd()
        assert set(map(bytes, drain(conn))) == {b"\x00"}

    def test_stop_while_idle(self, conn):
        assert conn.streamProcessDataStopCmd() is None and conn.core._pdStreamData is None

    def test_failing_generator_ends_the_stream(self, api, capsys, conn):
        plug(conn, 2, pdIn=0)
        conn.streamProcessDataStartCmd(2, 10)
        wait_for(lambda: generators() == [])
        assert "Process data in is not available" in capsys.readouterr().out
        assert conn.parseStreamProcessDataCmd(None, False) is None
        assert conn.streamProcessDataStartCmd(2, 10) == (2, 0)
        conn.streamProcessDataStopCmd()
        assert conn.core._pdStreamData.empty()
        plug(conn, 3)
        assert conn.streamProcessDataStartCmd(3, 10) == (0, 10)
        conn.streamProcessDataStopCmd()


class TestEnd:
    def test_disconnect_stops_the_generator(self, streaming):
        streaming.streamProcessDataStartCmd(1, 10)
        streaming.disconnect()
        assert generators() == [] and streaming.core._pdStreamTimer is None

    def test_disconnect_of_an_unplugged_streaming_master(self, streaming):
        streaming.streamProcessDataStartCmd(1, 10)
        streaming.unplug(True)
        streaming.disconnect()
        assert generators() == [] and streaming.core._pdStreamTimer is None
        streaming.plugin()

    @pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
    @pytest.mark.filterwarnings("ignore:.*Communication failed")
    def test_stream_ends_when_an_unplugged_master_disconnects(self, streaming):
        streaming.streamProcessDataStart(1, sampleTimeMs=20)
        wait_for(lambda: not streaming.core._pdStreamData.empty())
        streaming.unplug(True)
        with pytest.raises(Tarvosk.CommunicationFailedError):
            streaming.parseStreamProcessDataCmd(None, False)
        streaming.disconnect()
        assert not streaming.connected() and not streaming.isStreamingActive()
        assert [t for t in threading.enumerate() if t.name.startswith(("StreamPD (", "StreamTimer ("))] == []
        streaming.plugin()


class TestMasterLayer:
    """The framework's streaming on a simulated master: every sample reaches the table."""

    @pytest.mark.parametrize("sampleTime, hardware", [(20, True), (5, False)])
    def test_stream_to_table(self, streaming, sampleTime, hardware):
        blocks = []
        streaming.streamProcessDataStart(1, callback=blocks.append, sampleTimeMs=sampleTime)
        assert bool(generators()) is hardware
        wait_for(lambda: sum(len(block["value"]) for block in blocks) >= 5)
        table = streaming.streamProcessDataStop()
        values = [row[1] for row in table.rows]
        assert values == [bytes([0, n]) for n in range(1, len(values) + 1)]
        # Every sample read up to the stop is in the table: the next read is the one after.
        assert streaming.core.readProcessData(1, None) == bytes([0, len(values) + 1])
        assert [t for t in threading.enumerate() if t.name.startswith(("StreamPD (", "StreamTimer ("))] == []
