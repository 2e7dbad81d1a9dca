// REST error codes scanned from any description text.
#include "_Corvane/rest/json_codes.hh"
#include "fuzz_support.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    for (const auto &code : corvane::rest::scanJsonCodes(in.text()))
        fuzz::check(code.code.size() <= size, "code longer than the text");
    return 0;
}
