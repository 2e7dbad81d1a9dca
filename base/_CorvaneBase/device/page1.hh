#pragma once
// IO-Link direct parameter page 1 (ISDU index 0): the codecs of its entries.
//   1 master cycle time, 2 min cycle time, 3 M-sequence capability, 4 revision,
//   5/6 process data in/out length, 7-8 vendor ID, 9-11 device ID.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace corvanebase::pure {

// A cycle-time byte: bits 7-6 time base, bits 5-0 multiplier.
struct CycleTime {
    enum class Kind { Undefined, Reserved, Defined };
    Kind kind = Kind::Undefined;
    double ms = 0.0;   // Defined: the time; Reserved: -1
    std::string text;  // "10.0ms", "none" or "invalid (<byte>)"
};
CycleTime decodeCycleTime(std::int64_t byte);

// A revision byte: major in bits 7-4, minor in bits 3-0, as "major.minor".
std::string decodeRevision(std::int64_t byte);

// A process-data length byte: bit 7 octets flag, bit 6 SIO flag (input), bits 4-0 length.
struct PdLength {
    std::string type;  // "3 octets", "9 bits" or "none"
    std::int64_t byteLength = 0;
    std::int64_t bitLength = 0;
    bool sioSupported = false;
};
PdLength decodePdLength(std::int64_t byte);

// The length byte for `bits` bits of process data (0 to 256): up to 16 bits as bits,
// above that as whole octets, rounded up. Throws std::out_of_range outside 0 to 256.
std::uint8_t encodePdLength(std::int64_t bits, bool sio);

// Big-endian unsigned number of `bytes`; throws std::domain_error for a value outside 0 to 255.
std::uint32_t bigEndianNumber(std::span<const std::int64_t> bytes);

// A whole page; needs positions 0 to 6 (std::out_of_range otherwise); the IDs are read
// from the bytes present of positions 7-8 and 9-11.
struct Page1 {
    CycleTime masterCycleTime;
    CycleTime minCycleTime;
    std::int64_t mseqCapability = 0;
    std::string revision;
    PdLength pdIn;
    PdLength pdOut;
    std::uint32_t vendorId = 0;
    std::uint32_t deviceId = 0;
};
Page1 decodePage1(std::span<const std::int64_t> page);

}  // namespace corvanebase::pure
