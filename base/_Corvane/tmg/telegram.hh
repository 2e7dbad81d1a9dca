#pragma once
// TMG telegrams: the hex text requests are written as, the check and split of a
// received telegram, the classification of refused replies, and the record layouts
// of the process-data and data-storage payloads. Plain C++, no Python.
//
// Telegram: length (2 bytes, little-endian, counts the whole telegram), 0x02, code,
// port or channel, arguments. No checksum.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tmg {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// ---- Hex text -------------------------------------------------------------------

// "%.2X" of a byte value (0 to 255).
std::string hexByte(std::uint64_t value);
// A 16-bit little-endian field: "%.4X" with its two digit pairs swapped.
std::string hexLe16(std::uint64_t value);
// A big-endian field of `width` bytes ("%.4X", "%.6X").
std::string hexBe(std::uint64_t value, int width);
// Two upper-case digits per byte, no separator.
std::string hexBytes(ByteSpan data);

// Hex text decoded into bytes (upper- and lower-case digits; white space is not
// accepted). Throws std::invalid_argument for an odd length or a non-hex digit.
Bytes fromHex(std::string_view text);

// ---- Received telegrams -----------------------------------------------------------

// Byte 2 is not 0x02.
struct BadMarker : std::runtime_error {
    BadMarker() : std::runtime_error("invalid data format") {}
};
// Fewer bytes than the length field says.
struct ShortTelegram : std::runtime_error {
    std::size_t received, declared;
    ShortTelegram(std::size_t r, std::size_t d) : std::runtime_error("wrong data length"), received(r), declared(d) {}
};
// A byte that the check reads is missing (the host's index error).
struct MissingByte : std::out_of_range {
    MissingByte() : std::out_of_range("index out of range") {}
};

// The split of a received telegram. `accepted` false: the reply code differed and
// `data` holds the bytes from offset 3 on (code, port, refusal bytes); `code` and
// `port` are then unset. Accepted: `data` is the payload (from offset 5 with
// `retPort`, else from offset 4, the port byte first), `code` the reply code and
// `port` the port byte when `retPort`.
struct Split {
    bool accepted = false;
    Bytes data;
    int code = -1;
    std::optional<int> port;
};

// Checks marker, length and reply code of `telegram` in that order; surplus bytes
// past the length field stay at the end of the payload.
Split checkTelegram(ByteSpan telegram, int confCode, bool retPort);

// What a refusal (the bytes from offset 3 on, E) means for a request to `requestPort`.
struct Refusal {
    enum class Kind { MasterError, Unexpected, IoLink } kind;
    int masterCode = 0;           // MasterError: E[2]
    int errorCode = 0, addCode = 0;  // IoLink: E[2], E[3]
};
Refusal classifyRefusal(ByteSpan refusal, int requestPort);

// ---- Process-data records -----------------------------------------------------------

// Channel records of an all-channels reply: one length byte L and L bytes each. With
// `status` (read code 0A) the last of the L bytes is the channel's status byte and is
// returned apart (0 for an empty record). A record running past the end of the data
// throws RecordOverrun.
struct RecordOverrun : std::runtime_error {
    std::size_t channel;
    explicit RecordOverrun(std::size_t c) : std::runtime_error("channel record runs past the data"), channel(c) {}
};
struct ChannelRecord {
    Bytes data;
    int status = 0;
};
std::vector<ChannelRecord> splitChannelRecords(ByteSpan data, bool status);

// One record per value, each a length byte and the value (at most 255 bytes; throws
// std::length_error beyond).
void appendRecord(Bytes &out, ByteSpan value);

// ---- Data-storage chunks ----------------------------------------------------------

// One upload chunk record, the payload after the port byte: counter, N (2 bytes LE),
// data. A payload shorter than 2 bytes is the empty marker (index -1, final).
struct Chunk {
    int index = -1;
    bool final = true;
    std::size_t declared = 0;  // N
    Bytes data;                // the first N data bytes
    bool marker = true;
};
// Throws ChunkShort when fewer than N data bytes came; a payload of 2 bytes has N = its
// byte 1 (there is no high byte) and -1 data bytes, so it always throws.
struct ChunkShort : std::runtime_error {
    long long present;
    std::size_t declared;
    ChunkShort(long long p, std::size_t d) : std::runtime_error("wrong data storage length"), present(p), declared(d) {}
};
Chunk parseChunk(ByteSpan payload);

// The chunk telegram of a download (code 0x17) as hex text.
std::string chunkTelegram(int port, int counter, ByteSpan data);

// How a download image is cut: `full` chunks of exactly `chunkSize` bytes, then a final
// chunk with the rest (1 to chunkSize bytes; an empty image goes as one empty final chunk).
struct ChunkPlan {
    std::size_t full = 0;
    std::size_t finalLength = 0;
};
ChunkPlan planChunks(std::size_t imageLength, std::size_t chunkSize);

// Largest number of chunks one image can take (the counter's 7 index bits).
inline constexpr std::size_t kMaxChunks = 128;

}  // namespace corvane::tmg
