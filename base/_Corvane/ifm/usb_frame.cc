/*
 * Builds and reads the header of a USB frame, whose payload length travels as hexadecimal text
 * XORed with kUsbLengthMask. Encoding and parsing are inverse for lengths up to kUsbMaxPayload;
 * only the parser enforces that limit. Nothing here keeps state, and a refused header raises
 * UsbHeaderError, whose kind tells the caller which check failed.
 */
#include "_Corvane/ifm/usb_frame.hh"

#include <cstdio>

namespace ifm {

std::string usbLengthField(std::uint64_t length) {
    char buf[32];
    // No padding is needed: for lengths below 2^36 the XOR sets the top digit, so 5 gives
    // 0x1000000005, the ten digits "1000000005".
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(length ^ kUsbLengthMask));
    return buf;
}

std::vector<std::uint8_t> encodeUsbFrame(std::string_view payload) {
    std::string field = usbLengthField(payload.size());
    std::vector<std::uint8_t> frame;
    frame.reserve(2 + field.size() + payload.size());
    frame.push_back(0x01);
    frame.push_back(0x01);
    frame.insert(frame.end(), field.begin(), field.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::string dottedHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back('.');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::uint64_t parseUsbHeader(std::span<const std::uint8_t> header) {
    using Kind = UsbHeaderError::Kind;
    // Checked before completeness, so a lone 0x01 counts as BadStart, not Incomplete.
    if (header.size() < 2 || header[0] != 0x01 || header[1] != 0x01)
        throw UsbHeaderError(Kind::BadStart, "Invalid header received: " + dottedHex(header));
    if (header.size() < kUsbHeaderSize)
        throw UsbHeaderError(Kind::Incomplete, "Incomplete header received: " + dottedHex(header));
    std::uint64_t field = 0;
    for (std::size_t i = 2; i < header.size(); ++i) {
        std::uint8_t c = header[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else throw UsbHeaderError(Kind::NotHex, "Invalid length field received: " + dottedHex(header));
        field = (field << 4) | static_cast<std::uint64_t>(v);
    }
    std::uint64_t length = field ^ kUsbLengthMask;
    // Also catches a field without the mask bit: "0000000005" becomes 2^36 + 5, far above the
    // limit.
    if (length > kUsbMaxPayload)
        throw UsbHeaderError(Kind::TooLong, "Invalid frame length " + std::to_string(length) +
                                                " received: " + dottedHex(header));
    return length;
}

}  // namespace ifm
