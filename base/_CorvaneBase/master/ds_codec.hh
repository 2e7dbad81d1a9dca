#pragma once
// Data Storage content: the parameter entries of a device laid end to end, each
// index (2 bytes, in the caller's byte order), subindex (1 byte), length (1 byte)
// and that many data bytes. No header, count or terminator; a reader stops at the
// end or at the first entry position whose index is 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace corvanebase::pure {

enum class ByteOrder { Big, Little };

struct DsEntry {
    std::int64_t index = 0;     // 0 to 65535
    std::int64_t subindex = 0;  // 0 to 255
    std::vector<std::uint8_t> data;  // at most 255 bytes
};

// A field of an entry does not fit its width (nothing is written).
struct DsFieldRange : std::out_of_range {
    enum class Field { Index, Subindex, Length };
    Field field;
    DsFieldRange(Field f, const char *what) : std::out_of_range(what), field(f) {}
};

// An entry's data would end behind the content.
struct DsTooShort : std::runtime_error {
    std::int64_t contentLength;  // bytes in the content
    std::int64_t entryEnd;       // offset where the entry's data would end
    DsTooShort(std::int64_t len, std::int64_t end)
        : std::runtime_error("data storage content too short"), contentLength(len), entryEnd(end) {}
};

// Fewer than 4 bytes left at an entry position whose index is not 0.
struct DsHeadCut : std::out_of_range {
    std::int64_t offset;
    explicit DsHeadCut(std::int64_t at) : std::out_of_range("data storage entry head cut off"), offset(at) {}
};

// Appends one entry to `out`; throws DsFieldRange (out unchanged) when a field does not fit.
void appendDsEntry(std::vector<std::uint8_t> &out, const DsEntry &entry, ByteOrder order);

// The content of `entries`, in their order.
std::vector<std::uint8_t> encodeDsContent(std::span<const DsEntry> entries, ByteOrder order);

// The entries of `content`, in order (an entry listed twice is returned twice).
// Throws DsTooShort or DsHeadCut for malformed content.
std::vector<DsEntry> decodeDsContent(std::span<const std::uint8_t> content, ByteOrder order);

}  // namespace corvanebase::pure
