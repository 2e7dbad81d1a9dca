/*
 * Decodes event bytes without Python objects: the telegram split yields the raw event, and the
 * code bytes of the parsed event then go to the number conversion. Results hold spans into the
 * caller's buffer, which must outlive them.
 */
#include "_CorvaneBase/common/event_codec.hh"

#include <string>

namespace kx::pure {

EventTooShort::EventTooShort(std::size_t needed, std::size_t got)
    : std::out_of_range("event data too short: " + std::to_string(got) + " bytes, needs " + std::to_string(needed)),
      needed_(needed),
      got_(got) {}

TmgRawEvent parseTmgRawEvent(std::span<const std::uint8_t> raw) {
    if (raw.size() < kTmgRawEventMinSize) throw EventTooShort(kTmgRawEventMinSize, raw.size());
    return TmgRawEvent{raw[0], eventModeBits(raw[1]), eventTypeBits(raw[2]), raw[4] > 0,
                       raw.subspan(kTmgRawEventMinSize)};
}

std::optional<std::uint64_t> littleEndianValue(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    // Bytes from index 8 on must be zero. The bytes 10 8C (hex) give 0x8C10 = 35856; no bytes give
    // 0.
    for (std::size_t i = bytes.size(); i-- > 0;) {
        if (i >= 8) {
            if (bytes[i] != 0) return std::nullopt;
            continue;
        }
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

TmgEventTelegram splitTmgEventTelegram(std::span<const std::uint8_t> telegram) {
    if (telegram.size() < 5) throw EventTooShort(5, telegram.size());
    return TmgEventTelegram{telegram[4], telegram.subspan(5)};
}

}  // namespace kx::pure
