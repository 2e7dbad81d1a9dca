// Event records: the TMG raw event, the event telegram and little-endian values.
#include "_CorvaneBase/common/event_codec.hh"
#include "fuzz_support.hh"

using namespace kx::pure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    try {
        (void)parseTmgRawEvent(in.all());
    } catch (const EventTooShort &) {
    }
    try {
        (void)splitTmgEventTelegram(in.all());
    } catch (const EventTooShort &) {
    }
    std::optional<std::uint64_t> v = littleEndianValue(in.all());
    if (size >= 1 && size <= 8) fuzz::check(v.has_value(), "a value of 1 to 8 bytes has no number");
    return 0;
}
