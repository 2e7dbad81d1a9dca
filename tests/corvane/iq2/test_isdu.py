"""ISDU transfers on an IQ2 master: request data, the busy wait on `od` (held for some
polls or for ever), ISDU error codes and texts, whole transfers of two threads kept apart."""
import threading

import pytest

import kestrix.base.Tarvosk as Tarvosk

READ_REQ, READ_RES, WRITE_REQ, WRITE_RES, STATUS = 0x26, 0x27, 0x24, 0x25, 0x22


def transfer_log(model, start):
    return [(cmd, data) for _, cmd, data in model.log[start:]]


class TestRead:
    @pytest.mark.parametrize("index, sub, data", [(0x0010, 0, b"\x00\x10\x00"), (0x1234, 5, b"\x12\x34\x05")])
    def test_request_data(self, master, model, index, sub, data):
        model.isdu[(index, sub)] = b"AB"
        n = len(model.log)
        assert master.read(0, index, sub) == b"AB"
        assert transfer_log(model, n) == [(READ_REQ, data), (STATUS, b""), (READ_RES, b"")]

    def test_subindex_defaults_to_zero_and_empty_value(self, master, model):
        model.isdu[(0x40, 0)] = b""
        assert master.read(0, 0x40) == b""

    def test_busy_bit_held_for_k_polls(self, master, model, sleeps):
        model.odPolls = 2
        n = len(model.log)
        assert master.read(0, 0x10) == b"ACME"
        assert [c for c, _ in transfer_log(model, n)] == [READ_REQ, STATUS, STATUS, STATUS, READ_RES]
        assert sleeps.count(0.001) == 2

    def test_stuck_busy_bit_ends_in_time(self, master, model, monkeypatch):
        import time
        clock = [1000.0]
        monkeypatch.setattr(time, "time", lambda: clock[0])
        monkeypatch.setattr(time, "sleep", lambda s: clock.__setitem__(0, clock[0] + s * 1000))
        model.odPolls = -1
        model._od = 0
        with pytest.raises(Tarvosk.DriverException, match="timed out"):
            master.read(0, 0x10)
        assert not master._threadLock.locked()

    @pytest.mark.parametrize("result, code, text", [
        (b"\x80\x11", 0x8011, "IO-Link error code 0x8011"),
        (b"\x80\x11\x99", 0x8011, "IO-Link error code 0x8011"),
        (b"\x80", 0x0080, "IO-Link error code 0x0080"),
    ])
    def test_isdu_error_without_device_object(self, master, model, result, code, text):
        model.isduErrors[(0x99, 0)] = result
        with pytest.raises(Tarvosk.IOLinkException) as err:
            master.read(0, 0x99)
        assert err.value.code == code and err.value.message == text

    def test_result_data_after_the_ok_byte(self, master, model):
        model.isduErrors[(0x98, 0)] = b"\x00\x41\x42"
        assert master.read(0, 0x98) == b"AB"
        model.isduErrors[(0x98, 0)] = b"\x00\x41\x42"
        assert master.write(0, 0x98, 0, b"x", None) == 0

    def test_empty_result_is_a_driver_error(self, master, model):
        model.isduErrors[(0x97, 0)] = b""
        with pytest.raises(Tarvosk.DriverException, match="Invalid ISDU result"):
            master.read(0, 0x97)

    def test_error_text_from_the_device_object(self, master, model):
        class Device:
            def _getErrorText(self, code):
                return "text of %#x" % code

        model.isduErrors[(0x99, 0)] = 0x8023
        with pytest.raises(Tarvosk.IOLinkException) as err:
            master.read(0, 0x99, iodd=Device())
        assert err.value.message == "text of 0x8023" and err.value.code == 0x8023

    def test_out_of_range_index_sends_nothing(self, master, model):
        n = len(model.log)
        with pytest.raises(OverflowError):
            master.read(0, 0x10000)
        with pytest.raises(OverflowError):
            master.read(0, 1, 256)
        assert len(model.log) == n

    def test_failed_exchange_ends_the_transfer_and_frees_the_lock(self, master, model):
        model.inject(None, ("error", 0x1701))
        with pytest.raises(Tarvosk.DriverException, match="IQI communication error code 0x1701"):
            master.read(0, 0x10)
        assert not master._threadLock.locked()
        model._transfer = None
        assert master.read(0, 0x10) == b"ACME"

    def test_no_lock_read_inside_a_held_lock(self, master):
        with master._threadLock:
            assert master.read(0, 0x12, noLock=True) == b"Sensor X"


class TestWrite:
    def test_write_sends_index_subindex_data(self, master, model):
        n = len(model.log)
        assert master.write(0, 2, 0, b"\x05", None) == 0
        assert transfer_log(model, n) == [(WRITE_REQ, b"\x00\x02\x00\x05"), (STATUS, b""), (WRITE_RES, b"")]

    def test_write_error(self, master, model):
        model.isduErrors[(0x50, 1)] = 0x8030
        with pytest.raises(Tarvosk.IOLinkException) as err:
            master.write(0, 0x50, 1, b"\x01", None)
        assert err.value.code == 0x8030

    def test_write_data_limits(self, master, model):
        assert master.write(0, 0x60, 0, bytes(250), None) == 0
        n = len(model.log)
        for size, text in [(252, "255 Bytes"), (251, "253 Bytes")]:
            with pytest.raises(Tarvosk.DriverException, match=text):
                master.write(0, 0x60, 0, bytes(size), None)
        assert len(model.log) == n


    @pytest.mark.parametrize("call", [
        lambda m: m.write(0, 2, 0, 5, None),
        lambda m: m._writeParam(38, 2, None),
        lambda m: m._serviceModeCmd(3, 2),
    ])
    def test_a_number_is_no_byte_string(self, master, model, call):
        # bytes(5) would be five zero bytes written to the device
        n = len(model.log)
        with pytest.raises(TypeError):
            call(master)
        assert len(model.log) == n


def test_transfers_of_two_threads_never_mix(master, model):
    model.odPolls = 3
    model.isdu[(0x70, 0)] = b"seventy"
    errors = []

    def reader():
        try:
            for _ in range(5):
                assert master.read(0, 0x70) == b"seventy"
        except Exception as e:  # pragma: no cover
            errors.append(e)

    def writer():
        try:
            for i in range(5):
                master.write(0, 0x71, 0, bytes([i]), None)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=reader), threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and model.overlaps == 0
    assert model.isdu[(0x71, 0)] == b"\x04"


# Every operation on the road of an ISDU read is a hook: a replacement on the instance or
# on a subclass is the one that runs, with the arguments the caller passes.
READ_HOOKS = ["_iolCmd", "_iq2comm", "_iq2sendRcv", "_iq2sendRcvNoLock", "_getStatusOd", "_getStatusEx",
              "_getStatusPdIn"]


@pytest.mark.parametrize("hook", READ_HOOKS)
def test_read_calls_each_hook_of_an_instance(master, model, monkeypatch, hook):
    calls = []
    real = getattr(master, hook)

    def spy(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(master, hook, spy, raising=False)
    assert master.read(0, 0x10) == b"ACME"
    assert calls
    if hook == "_iolCmd":
        assert [a[0] for a in calls] == [READ_REQ, STATUS, READ_RES]


@pytest.mark.parametrize("hook", READ_HOOKS + ["_iq2sendRcvLock"])
def test_a_subclass_replaces_a_hook(master, model, monkeypatch, hook):
    calls = []
    real = getattr(type(master), hook)

    class Replaced(type(master)):
        pass

    def spy(self, *args):
        calls.append(args)
        return real(self, *args)

    setattr(Replaced, hook, spy)
    monkeypatch.setattr(master, "__class__", Replaced)
    if hook == "_iq2sendRcvLock":  # the exchange of a caller that does not hold the lock
        master._iolCmd(STATUS)
    else:
        assert master.read(0, 0x10) == b"ACME"
    assert calls
