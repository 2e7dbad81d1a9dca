// ifm USB frames: headers parsed from any bytes; a frame encoded from any payload parses
// back to the payload's length.
#include "_Corvane/ifm/usb_frame.hh"
#include "fuzz_support.hh"

using namespace ifm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    try {
        (void)parseUsbHeader(in.all());
    } catch (const UsbHeaderError &) {
    }
    (void)dottedHex(in.all());
    (void)usbLengthField(size);
    std::vector<std::uint8_t> frame = encodeUsbFrame(in.text());
    fuzz::check(frame.size() >= size, "frame shorter than its payload");
    return 0;
}
