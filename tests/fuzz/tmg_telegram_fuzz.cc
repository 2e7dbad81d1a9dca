// TMG telegrams: the reply check, refusals, channel records, data-storage chunks and
// hex texts, from any bytes.
#include "_Corvane/tmg/telegram.hh"
#include "fuzz_support.hh"

using namespace corvane::tmg;

// Takes three parameter bytes, then tries the remaining bytes as several kinds of telegram
// content. Each parser has its own list of accepted refusals, and another exception ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const int conf = in.byte();
    const bool retPort = in.flag();
    const bool status = in.flag();
    auto rest = in.rest();
    try {
        Split s = checkTelegram(rest, conf, retPort);
        fuzz::check(s.data.size() <= rest.size(), "payload longer than the telegram");
    } catch (const BadMarker &) {
    } catch (const ShortTelegram &) {
    } catch (const MissingByte &) {
    }
    try {
        (void)classifyRefusal(rest, conf % 9);
    } catch (const MissingByte &) {
    }
    try {
        (void)splitChannelRecords(rest, status);
    } catch (const RecordOverrun &) {
    } catch (const MissingByte &) {
    }
    try {
        Chunk c = parseChunk(rest);
        fuzz::check(c.data.size() <= rest.size(), "chunk data longer than the payload");
    } catch (const ChunkShort &e) {
        // A refusal is checked too: it needs at least two bytes and fewer present than declared.
        fuzz::check(rest.size() >= 2 && e.present < static_cast<long long>(e.declared), "a chunk refused as short is not");
    }
    try {
        // Reads the whole input as text, parameter bytes included.
        Bytes bytes = fromHex(in.text());
        // Two digits make a byte; the extra one leaves room for rounding, so five characters may
        // give up to three.
        fuzz::check(bytes.size() <= size / 2 + 1, "more bytes than hex digits");
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
