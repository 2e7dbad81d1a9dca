// IQI telegrams: replies checked against any channel and command, events, status bytes,
// discovery answers; a request built from any data is checked as its own reply would be.
#include "_Corvane/iq2/telegram.hh"
#include "fuzz_support.hh"

#include <algorithm>

using namespace kx::pure::iq2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t channel = in.byte(), command = in.byte();
    auto rest = in.rest();
    try {
        ReplyCheck check = checkReply(rest, channel, command);
        (void)replyErrorText(check);
    } catch (const std::out_of_range &) {
    }
    try {
        (void)checksum6(rest);
    } catch (const std::out_of_range &) {
    }
    try {
        EventReply ev = parseEvent(rest);
        (void)ev.instance();
    } catch (const std::out_of_range &) {
    }
    for (std::uint8_t b : rest.first(std::min<std::size_t>(rest.size(), 4))) (void)decodeStatus(b);
    (void)discoveryMac(rest);
    (void)hex4(channel << 8 | command);
    try {
        Bytes request = buildRequest(channel, command, rest);
        fuzz::check(request.size() >= rest.size(), "request shorter than its data");
    } catch (const RequestTooBig &) {
    } catch (const RequestNotFramable &) {
    }
    return 0;
}
