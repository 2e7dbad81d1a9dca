"""pySerial's port list, made to hold the fake USB masters on pseudo-terminals."""


def patch_comports(monkeypatch, records):
    """`serial.tools.list_ports.comports()` lists `records` ((device, usb attributes) pairs)
    for the rest of the test."""
    import serial.tools.list_ports
    from serial.tools.list_ports_common import ListPortInfo

    def listing():
        out = []
        for device, usb in records:
            entry = ListPortInfo(device, skip_link_detection=True)
            for key, value in usb.items():
                setattr(entry, key, value)
            out.append(entry)
        return out
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing)
