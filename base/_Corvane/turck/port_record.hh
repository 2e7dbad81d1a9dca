#pragma once
// One port's 16-byte record of the Turck port configuration block and its two head bits.
// Plain C++: codes in, codes out; the enum members are matched by name in ports.cpp.
#include <cstdint>
#include <optional>
#include <span>

namespace turck::port_record {

constexpr std::size_t kRecordLen = 16;
constexpr std::size_t kMinDecodeLen = 13;
constexpr std::size_t kHeadLen = 6;

enum class CqMode { Operate, SioInput, SioParamInput, Other };
enum class DioMode { Input, Output, Other };

// Record codes: inspection level (0 NO_CHECK, 1 FAMILY_COMPATIBLE, 2 COMPATIBLE,
// 3 IDENTICAL) and data storage (0 UPLOAD_DOWNLOAD, 1 DOWNLOAD, 2 UPLOAD, 3 DISABLED;
// -1 stands for a setting the record cannot hold, ENABLED).
struct Decoded {
    CqMode mode = CqMode::Operate;
    bool dioOutput = false;
    bool iol10 = false;
    int dataStorage = 0;
    int inspection = 0;
    std::uint32_t vid = 0;
    std::uint32_t did = 0;
    bool manualReset = false;
    bool quickStartup = false;
    bool diagOnPdInvalid = true;
    int diagDeactivate = 0;
    int mapPdIn = 0;
    int mapPdOut = 0;
};

// Reads bytes 0 to 12 of `record`; the caller checks the length (kMinDecodeLen).
Decoded decode(unsigned pr, unsigned oe, std::span<const std::uint8_t> record);

struct Settings {
    std::optional<CqMode> mode;
    std::optional<DioMode> dio;
    std::optional<int> dataStorage;  // record code, or -1 (ENABLED)
    std::optional<bool> iol10;
    std::optional<int> inspection;   // record code
    std::optional<std::uint64_t> vid;
    std::optional<std::uint64_t> did;
};

enum class EncodeError { None, PinMode, DataStorage, DioMode, VidRange, DidRange };

struct Encoded {
    EncodeError error = EncodeError::None;
    std::optional<int> oe;  // 0 INPUT, 2 OUTPUT; none when no pin 2 mode was given
};

// Writes `s` into `record` (16 bytes, changed in place, in the order of the checks:
// pin 4 mode, data storage, pin 2 mode, revision, vendor ID, device ID). A refused
// setting stops there; the changes made before it stay.
Encoded encode(std::span<std::uint8_t> record, const Settings &s);

}  // namespace turck::port_record
