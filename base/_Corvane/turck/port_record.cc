// The Turck port record; see port_record.hh.
#include "_Corvane/turck/port_record.hh"

namespace turck::port_record {

// Splits a record into codes by masks and shifts alone. Multi-byte IDs lie low byte first, so
// r[8]=0x34 and r[9]=0x12 give vid 0x1234. encode() calls it to learn which codes of byte 0 it has
// to keep.
Decoded decode(unsigned pr, unsigned oe, std::span<const std::uint8_t> r) {
    Decoded d;
    std::uint8_t c = r[0], b2 = r[2];
    unsigned code = c & 0x0F;
    // The low nibble carries both the pin 4 mode and, in Operate, the inspection level: 0 to 3 are
    // Operate at that level, and codes other than 4 and 8 also read as Operate.
    d.mode = code == 4 ? CqMode::SioInput : code == 8 ? CqMode::SioParamInput : CqMode::Operate;
    d.dioOutput = (oe & 2) != 0;
    d.inspection = c & 3;
    d.dataStorage = (c >> 4) & 3;
    d.vid = r[8] | (static_cast<std::uint32_t>(r[9]) << 8);
    d.did = r[10] | (static_cast<std::uint32_t>(r[11]) << 8) | (static_cast<std::uint32_t>(r[12]) << 16);
    d.iol10 = (b2 & 1) != 0;
    d.manualReset = (pr & 2) != 0;
    d.quickStartup = (c & 0x40) != 0;
    // Stored inverted: a clear bit reads as true.
    d.diagOnPdInvalid = (b2 & 2) == 0;
    d.diagDeactivate = (b2 >> 2) & 3;
    d.mapPdIn = (b2 >> 4) & 3;
    d.mapPdOut = (b2 >> 6) & 3;
    return d;
}

Encoded encode(std::span<std::uint8_t> r, const Settings &s) {
    Encoded out;
    if (s.mode || s.inspection || s.dataStorage) {
        // Mode, inspection level and data storage share byte 0, so changing one needs the current
        // codes of the others. The head bits are passed as 0 because their results are not used
        // here.
        Decoded cur = decode(0, 0, r);
        CqMode mode = s.mode ? *s.mode : cur.mode;
        int code;
        if (mode == CqMode::Operate) {
            code = s.inspection ? *s.inspection : cur.inspection;
        } else if (mode == CqMode::SioInput) {
            code = 4;
        } else if (mode == CqMode::SioParamInput) {
            code = 8;
        } else {
            out.error = EncodeError::PinMode;
            return out;
        }
        int ds = s.dataStorage ? *s.dataStorage : cur.dataStorage;
        if (ds < 0 || ds > 3) {
            out.error = EncodeError::DataStorage;
            return out;
        }
        // Bits 6 and 7 stay as they are. With r[0]=0x52 (bit 6 set, data storage 1, inspection 2),
        // a switch to SioInput gives 0x40 | 4 | 0x10 = 0x54.
        r[0] = static_cast<std::uint8_t>((r[0] & 0xC0) | code | (ds << 4));
    }
    if (s.dio) {
        if (*s.dio == DioMode::Other) {
            out.error = EncodeError::DioMode;
            return out;
        }
        out.oe = *s.dio == DioMode::Output ? 2 : 0;
    }
    if (s.iol10) r[2] = static_cast<std::uint8_t>((r[2] & 0xFE) | (*s.iol10 ? 1 : 0));
    if (s.vid) {
        if (*s.vid > 0xFFFF) {
            out.error = EncodeError::VidRange;
            return out;
        }
        r[8] = static_cast<std::uint8_t>(*s.vid & 0xFF);
        r[9] = static_cast<std::uint8_t>(*s.vid >> 8);
    }
    if (s.did) {
        if (*s.did > 0xFFFFFF) {
            out.error = EncodeError::DidRange;
            return out;
        }
        r[10] = static_cast<std::uint8_t>(*s.did & 0xFF);
        r[11] = static_cast<std::uint8_t>((*s.did >> 8) & 0xFF);
        r[12] = static_cast<std::uint8_t>(*s.did >> 16);
    }
    return out;
}

}  // namespace turck::port_record
