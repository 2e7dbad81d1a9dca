// TMG over USB: telegram heads and kinds from any bytes.
#include "_Corvane/tmg/usb_framing.hh"
#include "fuzz_support.hh"

using namespace kx::pure::tmgusb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    std::optional<std::size_t> len = headLength(in.all());
    if (len && *len >= 4 && *len <= size) (void)classify(in.all().first(*len));  // a whole telegram
    (void)startsWithInfoReply(in.all());
    (void)streamStopRequest(static_cast<int>(in.byte()) - 2);
    return 0;
}
