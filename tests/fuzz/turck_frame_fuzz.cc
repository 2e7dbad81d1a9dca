// Turck frames: replies checked for any index, with and without object id, the expected
// reply length, discovery datagrams and the text helpers, from any bytes.
#include "_Corvane/turck/frame.hh"
#include "fuzz_support.hh"

#include <algorithm>
#include <stdexcept>

using namespace turck::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t idx = in.byte();
    const bool hasGom = in.flag();
    auto rest = in.rest();
    Reply r = checkReply(idx, rest, hasGom);
    if (r.error == ReplyError::None)
        fuzz::check(5 + r.contentLen <= rest.size(), "reply content runs past the frame");
    (void)expectedReplyLength(rest);
    (void)crc16(rest);
    Discovery d = decodeDiscovery(rest);
    if (d.error == DiscoveryError::None) {
        fuzz::check(d.masterName.size() <= rest.size() && d.stationName.size() <= rest.size(),
                    "discovery names longer than the datagram");
    }
    (void)untilZero(rest);
    (void)dottedReverse(rest);
    (void)macText(rest, hasGom);
    try {
        Bytes req = request(idx, rest.first(std::min<std::size_t>(rest.size(), 4)), in.byte(), rest);
        fuzz::check(req.size() >= rest.size(), "request shorter than its data");
    } catch (const std::overflow_error &) {
    }
    return 0;
}
