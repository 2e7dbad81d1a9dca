/*
 * Writes telegram fields as upper-case hex text and takes received bytes apart, throwing where a
 * length field and the bytes present disagree. A reply passes checkTelegram first: a refused one
 * leaves in `data` the bytes that classifyRefusal reads, an accepted one the payload. For a
 * download, planChunks gives the sizes and chunkTelegram writes one chunk. No state is kept
 * between calls.
 */
#include "_Corvane/tmg/telegram.hh"

#include <cstdio>

namespace corvane::tmg {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string hexByte(std::uint64_t value) { return hexBe(value, 1); }

std::string hexLe16(std::uint64_t value) {
    // 0x0117 gives "0117" here and "1701" after the swap.
    std::string be = hexBe(value, 2);
    return be.substr(2, 2) + be.substr(0, 2);
}

std::string hexBe(std::uint64_t value, int width) {
    std::string out(static_cast<std::size_t>(width) * 2, '0');
    // Filled from the last digit backwards, so bits above `width` bytes are dropped without an
    // error: 0x123 with width 1 gives "23".
    for (int i = width * 2 - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return out;
}

std::string hexBytes(ByteSpan data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

Bytes fromHex(std::string_view text) {
    if (text.size() % 2) throw std::invalid_argument("odd-length hex text");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        // Tested before the cast below, which would turn a -1 into an ordinary byte value.
        if (hi < 0 || lo < 0) throw std::invalid_argument("non-hexadecimal digit in hex text");
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

Split checkTelegram(ByteSpan t, int confCode, bool retPort) {
    // Bytes 0 to 2 hold the length and the marker. The marker is tested before the length, so a
    // short telegram with a wrong marker reports BadMarker.
    if (t.size() < 3) throw MissingByte();
    if (t[2] != 0x02) throw BadMarker();
    const std::size_t declared = t[0] + 256u * t[1];
    if (t.size() < declared) throw ShortTelegram(t.size(), declared);
    // A declared length of 3 or less passes the test above with no code byte present.
    if (t.size() < 4) throw MissingByte();
    Split s;
    if (t[3] != confCode) {
        s.accepted = false;
        s.data.assign(t.begin() + 3, t.end());
        return s;
    }
    s.accepted = true;
    s.code = t[3];
    if (retPort) {
        if (t.size() < 5) throw MissingByte();
        s.port = t[4];
        s.data.assign(t.begin() + 5, t.end());
    } else {
        s.data.assign(t.begin() + 4, t.end());
    }
    return s;
}

Refusal classifyRefusal(ByteSpan e, int requestPort) {
    Refusal r{Refusal::Kind::Unexpected};
    // For port 1, the bytes 02 01 05 give MasterError with masterCode 5. Three bytes with another
    // port stay Unexpected, while four or more count as IoLink whatever the first two are.
    if (e.size() == 3 && e[0] == 0x02 && e[1] == requestPort) {
        r.kind = Refusal::Kind::MasterError;
        r.masterCode = e[2];
    } else if (e.size() >= 4) {
        r.kind = Refusal::Kind::IoLink;
        r.errorCode = e[2];
        r.addCode = e[3];
    }
    return r;
}

// With `status`, 03 AA BB 01 00 gives two records: data AA BB with status 1, then an empty one
// with status 0.
std::vector<ChannelRecord> splitChannelRecords(ByteSpan data, bool status) {
    std::vector<ChannelRecord> records;
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t len = data[i];
        ++i;
        const std::size_t end = i + len;
        // The number of records finished so far is the zero-based index of the one that overruns.
        if (end > data.size()) throw RecordOverrun(records.size());
        ChannelRecord rec;
        if (status) {
            // An empty record has no status byte: its status is the length byte, 0.
            rec.status = len ? data[end - 1] : 0;
            if (len) rec.data.assign(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(end - 1));
        } else {
            rec.data.assign(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(end));
        }
        records.push_back(std::move(rec));
        i = end;
    }
    return records;
}

void appendRecord(Bytes &out, ByteSpan value) {
    // Checked before `out` is touched, so a throw leaves it unchanged.
    if (value.size() > 255) throw std::length_error("channel record longer than 255 bytes");
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Chunk parseChunk(ByteSpan p) {
    Chunk c;
    if (p.size() < 2) return c;  // the empty marker
    c.marker = false;
    const int counter = p[0];
    // N is read from payload bytes 1 and 2 as far as they are there: with byte 1 alone it
    // is that byte, and no data byte is present (-1), so such a chunk is always short.
    if (p.size() < 3) throw ChunkShort(-1, p[1]);
    c.declared = p[1] + 256u * p[2];
    const long long present = static_cast<long long>(p.size()) - 3;
    if (present < static_cast<long long>(c.declared)) throw ChunkShort(present, c.declared);
    // The top bit marks the last chunk and the low seven are the index: 0x82 is final chunk 2.
    c.final = (counter & 0x80) != 0;
    c.index = counter & 0x7F;
    c.data.assign(p.begin() + 3, p.begin() + 3 + static_cast<std::ptrdiff_t>(c.declared));
    return c;
}

std::string chunkTelegram(int port, int counter, ByteSpan data) {
    // The 8 covers length, marker, code, port, counter and data length (2+1+1+1+1+2). Two data
    // bytes give a total of 10, written "0A00".
    return hexLe16(data.size() + 8) + "0217" + hexByte(static_cast<std::uint64_t>(port)) +
           hexByte(static_cast<std::uint64_t>(counter)) + hexLe16(data.size()) + hexBytes(data);
}

ChunkPlan planChunks(std::size_t imageLength, std::size_t chunkSize) {
    ChunkPlan plan;
    if (chunkSize == 0) throw std::invalid_argument("chunk size 0");
    // Rounds up: 300 bytes in chunks of 128 make 3, so 2 full and a final 44. With 256 bytes the
    // final chunk is a whole 128, not an empty one.
    const std::size_t total = (imageLength + chunkSize - 1) / chunkSize;
    plan.full = total ? total - 1 : 0;
    plan.finalLength = imageLength - plan.full * chunkSize;
    return plan;
}

}  // namespace corvane::tmg
