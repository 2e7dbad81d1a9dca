#pragma once
// The Turck event history ring (GOM 18 00 3C): write offset, count of flagged (newest)
// records, and 8-byte records; walked into per-port lists, oldest first. Plain C++.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace turck::event_ring {

struct Entry {
    bool ists = false;                  // among the `num` newest records of the ring
    std::array<std::uint8_t, 7> ret{};  // record bytes 0-3 and 5-7 (time stamp, qualifier, code)
};

enum class Error { None, OffsetOutOfRange };

struct History {
    Error error = Error::None;
    std::map<int, std::vector<Entry>> ports;  // port key (port byte & 0x0F) - 1 -> entries, oldest first
};

// Walks the ring from the newest record to the oldest. A write offset that points past
// the records fails with OffsetOutOfRange instead of reading outside the reply.
History walk(std::span<const std::uint8_t> r);

// The master clock: all bytes as one unsigned little-endian number (the low 64 bits).
std::uint64_t systemTime(std::span<const std::uint8_t> t);

}  // namespace turck::event_ring
