import pytest

import kestrix.base.Tarvosk as T


@pytest.mark.parametrize(
    "cls, base, args, text",
    [
        (T.NotImplementedAbstract, NotImplementedError, (), "Abstract not implemented"),
        (T.NotImplementedYet, NotImplementedError, (), "Not implemented yet"),
        (T.NotImplementedYet, NotImplementedError, ("later",), "later"),
        (T.NotSupportedError, T.DriverException, (), "Not supported by this master"),
        (T.NotSupportedError, T.DriverException, ("Turck: only SW streaming available",), "Turck: only SW streaming available"),
        (T.NotConnectedException, T.VelmiraException, (), "not connected"),
        (T.MasterNotConnectedException, T.NotConnectedException, (), "Master not connected"),
        (T.CommunicationFailedError, T.DriverException, (), "Communication failed"),
        (T.SimNotPluggedinException, T.VelmiraException, (), "Simulation device or master not plugged in"),
        (T.SimNotPluggedinException, T.VelmiraException, ("gone",), "gone"),
        (T.NotSupportedBySimDeviceException, T.VelmiraException, (), "Function not supported by simulation device"),
        (T.CouldNotOpenMasterException, T.DriverException, ("no route",), "no route"),
        (T.CommException, T.DriverException, ("Invalid checksum: 12",), "Invalid checksum: 12"),
    ],
)
def test_fixed_and_default_texts(cls, base, args, text):
    e = cls(*args)
    assert isinstance(e, base)
    assert str(e) == text
    if isinstance(e, T.VelmiraException):
        assert e.message == text and e.code == -1


def test_root_keeps_message_and_code():
    e = T.VelmiraException("boom", 7)
    assert (e.message, e.code, str(e)) == ("boom", 7, "boom")
    assert T.VelmiraException("x").code == -1
    with pytest.raises(TypeError):
        T.DriverException("a", 1)  # one argument only
    d = T.DriverException("Value not unique: 'x'")
    assert isinstance(d, Exception) and d.code == -1


def test_request_exception_code():
    assert T.RequestException("failed").code == 0
    e = T.RequestException("not found", 404)
    assert (str(e), e.code) == ("not found", 404)
    assert isinstance(e, T.DriverException)


def test_not_supported_with_name():
    assert str(T.NotSupportedError(name="eventLog")) == '"eventLog" is not supported by this master'
    assert str(T.NotSupportedError("Xyz here", "n")) == '"n" is nyz here'
    assert str(T.NotSupportedError("plain", "")) == "plain"


def test_abstract_takes_no_argument():
    with pytest.raises(TypeError):
        T.NotImplementedAbstract("text")
    assert not isinstance(T.NotImplementedAbstract(), T.VelmiraException)


class FakeDevice:
    def __init__(self, fail=False):
        self.fail = fail

    def _getErrorText(self, code):
        return "device text %04X" % code

    def _getError(self, text):
        if self.fail:
            raise T.VelmiraException("unknown")
        return 0x8030


@pytest.mark.parametrize(
    "args, message, code",
    [
        ((0x8011, None), "IO-Link error code 0x8011", 0x8011),
        (((0x80, 0x11), None), "IO-Link error code 0x8011", 0x8011),
        (([0x80, 0x23], None), "IO-Link error code 0x8023", 0x8023),
        ((0x12, None), "IO-Link error code 0x0012", 0x12),
        ((0x8011, FakeDevice()), "device text 8011", 0x8011),
        ((0x8011, None, FakeDevice()), "device text 8011", 0x8011),
        (("Index not available", 0x8011), "Index not available", 0x8011),
        (("Value out of range", FakeDevice()), "Value out of range", 0x8030),
        (("Value out of range", FakeDevice(fail=True)), "Value out of range", -1),
        (("Value out of range", None), "Value out of range", -1),
    ],
)
def test_iolink_exception_forms(args, message, code):
    e = T.IOLinkException(*args)
    assert (str(e), e.message, e.code) == (message, message, code)
    assert isinstance(e, T.VelmiraException) and not isinstance(e, T.DriverException)


def test_iolink_device_lookup_failure_propagates():
    class Broken:
        def _getErrorText(self, code):
            raise KeyError(code)

    with pytest.raises(KeyError):
        T.IOLinkException(0x8011, Broken())


def test_master_malfunction_text():
    class Drv:
        address = "192.168.0.5"
        _masterInfo = {"Product Name": "AL1350"}

        @staticmethod
        def driverName():
            return "ifm-IP"

    e = T.MasterMalfunctionException(Drv())
    assert str(e) == 'ifm-IP: master malfunction detected: "AL1350" (192.168.0.5). Please restart the master.'
    Drv._masterInfo = {}
    assert '"None"' in str(T.MasterMalfunctionException(Drv()))
    assert isinstance(e, T.DriverException)


def test_master_exception_text():
    e = T.MasterException("10.0.0.1", b"\x01\xab\x10")
    assert str(e) == "Master Error (10.0.0.1): 01.ab.10"
    assert isinstance(e, T.DriverException)


@pytest.mark.parametrize("data, text", [
    (bytearray(b"\x00\xff"), "00.ff"), (memoryview(b"\x07"), "07"), ([0, 255, 16], "00.ff.10"), ((1,), "01"),
])
def test_master_exception_byte_data(data, text):
    assert str(T.MasterException("m", data)) == "Master Error (m): " + text


@pytest.mark.parametrize("data, error", [
    ("0102", TypeError), (5, TypeError), ([1, "2"], TypeError), ([1.0], TypeError),
    ([300], ValueError), ([-1], ValueError), ([2 ** 80], ValueError),
])
def test_master_exception_refuses_data_that_is_not_bytes(data, error):
    with pytest.raises(error, match="MasterException byte data"):
        T.MasterException("m", data)


def test_error_handler_modes(capsys):
    logger = T.Logger(3)
    h = T.ErrorHandler(logger)
    with pytest.raises(T.DriverException):
        h.handleError(T.DriverException("raised"), 1)
    h.handleError(T.RequestException("kept", 5), 2)
    assert h.getLastError() == (5, "kept") and h.getErrors() == []
    assert capsys.readouterr().out == ""
    for i in range(105):
        h.handleError(T.VelmiraException("e%d" % i, i), 0)
    errors = h.getErrors()
    assert len(errors) == 100 and str(errors[0]) == "e5" and str(errors[-1]) == "e104"
    assert h.getLastError() == (104, "e104")
    assert "ERROR: e104" in capsys.readouterr().out


@pytest.mark.parametrize("code, text", [(0, "IO-Link error code 0x0000"), (0x8011, "IO-Link error code 0x8011"),
                                        (0x12345, "IO-Link error code 0x12345"), (-1, "IO-Link error code 0x-001"),
                                        (2**64, "IO-Link error code 0x10000000000000000")])
def test_error_message(code, text):
    assert T.ErrorHandler.getErrorMsg(code) == text
