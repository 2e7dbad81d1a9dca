// The HTTP reply parser: any bytes, in any pieces, without a crash or an out-of-bounds read;
// a body never longer than the limit; the same reading whether the bytes come whole or in
// pieces.
#include "_CorvaneBase/transport/http_wire.hh"
#include "fuzz_support.hh"

using namespace transport::httpwire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    std::uint64_t limit = in.byte() * 16u;
    std::size_t piece = in.byte() % 17 + 1;
    bool closes = in.flag();
    auto rest = in.rest();
    std::string_view bytes(reinterpret_cast<const char *>(rest.data()), rest.size());

    ReplyParser whole(limit), pieces(limit);
    whole.feed(bytes);
    for (std::size_t i = 0; i < bytes.size() && !pieces.done(); i += piece) pieces.feed(bytes.substr(i, piece));
    if (closes) {
        whole.end();
        pieces.end();
    }
    fuzz::check(whole.body().size() <= limit, "body longer than the limit");
    fuzz::check(whole.done() == pieces.done() && whole.failure() == pieces.failure(), "pieces read differently");
    if (whole.done() && !whole.failed()) {
        fuzz::check(whole.body() == pieces.body() && whole.headers() == pieces.headers() &&
                        whole.status() == pieces.status() && whole.keepAlive() == pieces.keepAlive(),
                    "pieces gave another reply");
        fuzz::check(whole.status() >= 100 && whole.status() <= 999, "status out of range");
    }
    return 0;
}
