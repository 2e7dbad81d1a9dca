// TMG over UDP: replies, datagram kinds, master information and discovery answers from
// any bytes.
#include "_Corvane/tmg/ip_codec.hh"
#include "fuzz_support.hh"

#include <stdexcept>

// Gives the same bytes to each decoder in turn, each with its own try, so one refusal does not
// stop the next call. Only the named exceptions count as refusals.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const int conf = in.byte();
    const bool retPort = in.flag();
    auto rest = in.rest();
    try {
        (void)tmgudp::checkReply(rest, conf, retPort);
    } catch (const tmgudp::TelegramError &) {
    }
    (void)tmgudp::classify(rest);
    try {
        tmgudp::refuseShort(rest);
    } catch (const tmgudp::TelegramError &) {
    }
    try {
        (void)tmgudp::decodeMasterInfo(rest);
    } catch (const std::length_error &) {
    }
    try {
        (void)tmgudp::decodeDiscovery(rest);
    } catch (const std::invalid_argument &) {
    }
    // Spreads one byte over times on both sides of zero: 99 gives -999703, 100 gives 300.
    try {
        (void)tmgudp::clockText(static_cast<long long>(conf) * 1000003 - 100000000, retPort);
    } catch (const std::out_of_range &) {
    }
    return 0;
}
