#pragma once
// TMG over UDP, the byte work of the network transport: the reply check that both TMG
// transports share, the sorting of received datagrams, and the decoding of the
// master-information payload and of discovery answers. No Python here.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tmgudp {

using Bytes = std::span<const std::uint8_t>;

// A telegram whose envelope is broken (format byte, length field, too short to read).
struct TelegramError : std::runtime_error {
    enum Kind { Format, Length, Short };
    Kind kind;
    std::size_t received;
    std::size_t declared;
    TelegramError(Kind k, std::size_t rec, std::size_t decl, const std::string &what)
        : std::runtime_error(what), kind(k), received(rec), declared(decl) {}
};

// Result of the reply check: with `matched` the payload starts at `payloadStart`
// (5 with the port split off, else 4) and `port` is the port byte or -1; without it
// the reply carried another code and the tail starts at offset 3.
struct ReplySplit {
    bool matched = false;
    std::size_t payloadStart = 3;
    int code = 0;
    int port = -1;
};

// Checks format byte, length field and reply code. Throws TelegramError for a broken
// envelope (format before length; a telegram too short for a byte read is Short).
ReplySplit checkReply(Bytes telegram, int confCode, bool retPort);

// What a received datagram is: an event (0x02, 0x04), a stream telegram (0x02, 0x20),
// anything else a reply; a datagram of fewer than 4 bytes is Short.
enum class Kind { Event, Stream, Reply, Short };
Kind classify(Bytes datagram);

// A datagram too short to sort (fewer than 4 bytes) is no reply either: throws
// TelegramError (Short, "Telegram too short: …"), as the reply check refuses it.
void refuseShort(Bytes datagram);

// The master-information payload (reply of code 0x67 from byte 5 on).
struct MasterInfoFields {
    std::vector<std::uint8_t> firmware;  // 3 bytes, one character each
    unsigned vendorId = 0;
    unsigned deviceId = 0;
    std::vector<std::uint8_t> stack;     // 3 bytes
};
constexpr std::size_t kMasterInfoSize = 15;
// Throws std::length_error when the payload has fewer than 15 bytes.
MasterInfoFields decodeMasterInfo(Bytes payload);

// A discovery answer. Throws std::invalid_argument when it is too short for its fields
// or has no NUL after the device name.
struct DiscoveryFields {
    std::string mac;                     // "00:19:31:0A:B2:FF"
    std::vector<std::uint8_t> firmware;  // 3 bytes from n-15
    unsigned vendorId = 0;               // n-9, n-8 big-endian
    unsigned deviceId = 0;               // n-7 .. n-5 big-endian
    std::vector<std::uint8_t> name;      // from offset 21 up to the first NUL
};
DiscoveryFields decodeDiscovery(Bytes answer);

// The 43-byte discovery request and the hex text head of the factory-reset request.
std::vector<std::uint8_t> discoveryRequest();
extern const char *const kFactoryResetHead;

// Whole seconds as the real-time-clock command writes them: big-endian in as few bytes
// as the value needs (none for 0), as upper-case hex; `reversed` gives the byte order
// of the old web servers. Throws std::out_of_range for a negative count.
std::string clockText(long long seconds, bool reversed);

}  // namespace tmgudp
