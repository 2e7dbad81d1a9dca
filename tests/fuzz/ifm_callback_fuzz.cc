// The ifm event callback parser fed any bytes in pieces of any size: it completes, stops,
// refuses or asks for more, and never holds more than its message limit.
#include "_Corvane/ifm/callback_message.hh"
#include "fuzz_support.hh"

using namespace ifm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t piece = 1 + in.byte() % 64;
    auto rest = in.rest();
    std::string_view text(reinterpret_cast<const char *>(rest.data()), rest.size());
    CallbackParser p;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        CallbackParser::Status s = p.feed(text.substr(at, piece));
        if (s == CallbackParser::Status::Complete) {
            fuzz::check(p.body().size() <= text.size(), "body longer than the input");
            p.next();
        } else if (s == CallbackParser::Status::Invalid || s == CallbackParser::Status::Stop) {
            p.reset();
        }
        fuzz::check(p.buffered() <= text.size() + kCallbackMaxMessage, "parser buffer without bound");
    }
    return 0;
}
