/*
 * Builds and checks the binary data-storage image in its two layouts, on plain byte vectors.
 * Building tests the value ranges first, lays out everything behind the CRC in one buffer and
 * computes the CRC last, because it covers those bytes. Parsing checks the length, reads the
 * header fields, returns early for an empty image, and then tests CRC and magic before it copies
 * the content. The layout comes from the caller's `v3` flag and is not detected from the bytes, so
 * writer and reader must be given the same value.
 */
#include "_Corvane/tmg/ds_image.hh"

namespace corvane::tmg::ds {

namespace {
// A big- or little-endian unsigned field; bytes cut off by the end of the image are
// left out (a field with no byte present reads 0).
std::uint64_t readField(ByteSpan image, std::size_t at, std::size_t width, bool bigEndian) {
    std::uint64_t v = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < width && at + i < image.size(); ++i, ++n) {
        if (bigEndian) {
            // A cut-off big-endian field is not padded: if only 12 34 of a 4-byte field is
            // present, the result is 0x1234, not 0x12340000.
            v = (v << 8) | image[at + i];
        } else {
            v |= static_cast<std::uint64_t>(image[at + i]) << (8 * i);
        }
    }
    (void)n;
    return v;
}

void putBe(Bytes &out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
}  // namespace

std::uint16_t crc16(ByteSpan data, std::uint64_t start) {
    std::uint32_t crc = static_cast<std::uint32_t>(start & 0xFFFF);
    for (std::uint8_t b : data) {
        // The left shift below leaves bits above bit 15; without this cut they would enter `t`
        // through `crc >> 8`.
        crc &= 0xFFFF;
        std::uint32_t t = (crc >> 8) ^ b;
        t ^= t >> 4;
        // Handles a whole byte without a table; the shifts by 12, 5 and 0 are the low terms of the
        // polynomial. From start 0, byte 01 gives t = 1 and 0x1000 ^ 0x20 ^ 0x01 = 0x1021.
        crc = (crc << 8) ^ (t << 12) ^ (t << 5) ^ t;
    }
    return static_cast<std::uint16_t>(crc & 0xFFFF);
}

Bytes buildImage(const Header &h, std::uint64_t counted, ByteSpan content, bool v3) {
    // The 13 bytes are length 2, checksum 4, vendor ID 2, device ID 3 and reserved 2.
    const std::uint64_t length = v3 ? counted : counted + 13;
    if (length > 0xFFFF) throw FieldRange("data storage length does not fit 16 bits");
    if (h.chksum > 0xFFFFFFFFull) throw FieldRange("checksum does not fit 32 bits");
    if (h.vid > 0xFFFF) throw FieldRange("vendor ID does not fit 16 bits");
    if (h.did > 0xFFFFFFFFull) throw FieldRange("device ID does not fit 32 bits");
    Bytes body;
    body.reserve(22 + content.size());
    if (v3) body.insert(body.end(), {0x41, 0x1F, 0x01});
    body.push_back(static_cast<std::uint8_t>(length & 0xFF));
    body.push_back(static_cast<std::uint8_t>(length >> 8));
    putBe(body, h.chksum, 4);
    putBe(body, h.vid, 2);
    putBe(body, h.did, 3);  // the most significant of 4 bytes is dropped
    body.insert(body.end(), v3 ? 3 : 2, 0x00);
    body.insert(body.end(), content.begin(), content.end());
    // In V3 the CRC leaves out the three magic bytes at the head of `body`.
    const std::size_t covered = v3 ? 3 : 0;
    const std::uint16_t crc = crc16(ByteSpan(body).subspan(covered), v3 ? 0x0000 : 0xFFFF);
    Bytes image{static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)};
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

Image parseImage(ByteSpan image, bool v3) {
    const Layout l = Layout::of(v3);
    const auto field = static_cast<unsigned>(readField(image, l.offs + 2, 2, false));
    // Signed, so an image shorter than the offset gives a negative count instead of wrapping: one
    // byte in the classic layout gives -1.
    const long long have = static_cast<long long>(image.size()) - static_cast<long long>(l.dataLenOffs);
    if (have != static_cast<long long>(field)) throw WrongSize(have, field);
    Image out;
    out.header.chksum = readField(image, l.offs + 4, 4, true);
    out.header.vid = readField(image, l.offs + 8, 2, true);
    out.header.did = readField(image, l.offs + 10, 3, true);
    // The header read so far is returned with `empty` still true.
    if (field == 0 || out.header.vid == 0) return out;
    const std::uint16_t stored = static_cast<std::uint16_t>(readField(image, 0, 2, false));
    const std::size_t from = l.offs + 2 < image.size() ? l.offs + 2 : image.size();
    if (crc16(image.subspan(from), l.crc0) != stored) throw CrcMismatch();
    // The V3 CRC does not cover the magic, so a wrong magic with a matching CRC is reported here
    // under its own exception.
    if (v3 && !(image.size() >= 5 && image[2] == 0x41 && image[3] == 0x1F && image[4] == 0x01)) throw UnknownHeader();
    out.empty = false;
    // A classic image may pass the checks above with fewer than 15 bytes; the limit then gives
    // empty content instead of an iterator past the end.
    const std::size_t start = l.contentStart() < image.size() ? l.contentStart() : image.size();
    out.content.assign(image.begin() + static_cast<std::ptrdiff_t>(start), image.end());
    return out;
}

}  // namespace corvane::tmg::ds
