/*
 * Turns a list of entries into one run of bytes and back. Encoding grows a single buffer entry by
 * entry; decoding moves an offset from one entry head to the next, using each length byte to find
 * the following head. The bytes do not record their byte order, so both directions must be given
 * the same one. An entry written with index 0 ends decoding at its position, so neither it nor
 * what follows is read back.
 */
#include "_CorvaneBase/master/ds_codec.hh"

namespace corvanebase::pure {

void appendDsEntry(std::vector<std::uint8_t> &out, const DsEntry &entry, ByteOrder order) {
    using F = DsFieldRange::Field;
    if (entry.index < 0 || entry.index > 0xFFFF)
        throw DsFieldRange(F::Index, "'H' format requires 0 <= number <= 65535");
    if (entry.subindex < 0 || entry.subindex > 0xFF)
        throw DsFieldRange(F::Subindex, "ubyte format requires 0 <= number <= 255");
    if (entry.data.size() > 0xFF) throw DsFieldRange(F::Length, "ubyte format requires 0 <= number <= 255");
    // Index 0x1234 gives hi 0x12 and lo 0x34, stored as 12 34 in big order and 34 12 in little.
    const auto hi = static_cast<std::uint8_t>(entry.index >> 8);
    const auto lo = static_cast<std::uint8_t>(entry.index & 0xFF);
    out.reserve(out.size() + 4 + entry.data.size());
    if (order == ByteOrder::Big) {
        out.push_back(hi);
        out.push_back(lo);
    } else {
        out.push_back(lo);
        out.push_back(hi);
    }
    out.push_back(static_cast<std::uint8_t>(entry.subindex));
    out.push_back(static_cast<std::uint8_t>(entry.data.size()));
    out.insert(out.end(), entry.data.begin(), entry.data.end());
}

std::vector<std::uint8_t> encodeDsContent(std::span<const DsEntry> entries, ByteOrder order) {
    std::vector<std::uint8_t> out;
    // An entry that does not fit throws out of the loop, and the entries already encoded are
    // dropped with the local buffer.
    for (const DsEntry &e : entries) appendDsEntry(out, e, order);
    return out;
}

std::vector<DsEntry> decodeDsContent(std::span<const std::uint8_t> content, ByteOrder order) {
    std::vector<DsEntry> entries;
    const auto len = static_cast<std::int64_t>(content.size());
    std::int64_t i = 0;
    while (i < len) {
        // The index of the last entry position may be cut to one byte: read what is there.
        std::int64_t index = 0;
        if (i + 1 < len) {
            index = order == ByteOrder::Big ? (content[i] << 8) | content[i + 1] : (content[i + 1] << 8) | content[i];
        } else {
            index = content[i];
        }
        // Tested before the head length, so a tail of one to three zero bytes ends the content
        // without DsHeadCut.
        if (index == 0) break;
        if (i + 3 >= len) throw DsHeadCut(i);
        const std::int64_t subindex = content[i + 2];
        const std::int64_t dlen = content[i + 3];
        const std::int64_t next = i + 4 + dlen;
        // At offset 0 with a length byte of 2, next is 6: 6 bytes of content pass, 5 throw.
        if (next > len) throw DsTooShort(len, next);
        DsEntry e;
        e.index = index;
        e.subindex = subindex;
        e.data.assign(content.begin() + i + 4, content.begin() + next);
        entries.push_back(std::move(e));
        i = next;
    }
    return entries;
}

}  // namespace corvanebase::pure
