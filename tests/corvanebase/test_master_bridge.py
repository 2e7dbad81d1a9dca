"""IoddMasterBridge: the discovery record, read-only properties and its JSON text."""
import pytest

import kestrix.base._CorvaneBase as C

ARGS = dict(baseDrv="BASE", address="127.0.0.1", mac="00:02:72:aa:bb:cc", vendorId=888, deviceId="0x050A",
            name="Station-\u00e4", vendor="Balluff", productName="BNI", productCode="BNI0001", fwVersion="1.2",
            serialNumber="SN1")
PROPS = ["address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode", "fwVersion"]


def test_properties_return_the_given_values():
    special, master = object(), object()
    rec = C.IoddMasterBridge(*ARGS.values(), special, master)
    for prop in PROPS:
        assert getattr(rec, prop) is ARGS[prop]
    assert rec.serial is ARGS["serialNumber"] and rec.special is special
    assert not hasattr(rec, "serialNumber") and not hasattr(rec, "baseDrv")


@pytest.mark.parametrize("prop", PROPS + ["serial", "special"])
def test_properties_are_read_only(prop):
    rec = C.IoddMasterBridge(**ARGS)
    with pytest.raises(AttributeError):
        setattr(rec, prop, "x")
    assert getattr(rec, prop) == ARGS.get(prop if prop != "serial" else "serialNumber")


def test_argument_count():
    with pytest.raises(TypeError):
        C.IoddMasterBridge(*[None] * 10)
    with pytest.raises(TypeError):
        C.IoddMasterBridge(*[None] * 14)


def test_json_text():
    text = repr(C.IoddMasterBridge(**ARGS))
    assert text == (
        '{\n    "IoddMasterBridge": {\n'
        '        "address": "127.0.0.1",\n'
        '        "MAC address": "00:02:72:aa:bb:cc",\n'
        '        "vendor ID": 888,\n'
        '        "device ID": "0x050A",\n'
        '        "name": "Station-\u00e4",\n'
        '        "vendor": "Balluff",\n'
        '        "product name": "BNI",\n'
        '        "product code": "BNI0001",\n'
        '        "firmware version": "1.2",\n'
        '        "serial number": "SN1",\n'
        '        "special": null\n'
        '    }\n}')
    assert str(C.IoddMasterBridge(**ARGS)) == text


def test_json_of_empty_record_and_unencodable_field():
    lines = repr(C.IoddMasterBridge(*[None] * 11)).splitlines()
    assert len(lines) == 15 and lines[2] == '        "address": null,' and lines[12] == '        "special": null'
    with pytest.raises(TypeError):
        repr(C.IoddMasterBridge(None, b"\x01", *[None] * 9))
