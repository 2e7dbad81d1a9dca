// ifm request texts from any text: JSON strings are quoted with every quote, backslash and
// control character escaped; Base64 has the length its padding gives.
#include "_Corvane/ifm/request_text.hh"
#include "fuzz_support.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    std::string text = in.text();
    std::string js = ifm::jsonString(text);
    fuzz::check(js.size() >= 2 && js.front() == '"' && js.back() == '"', "JSON string without its quotes");
    for (std::size_t i = 1; i + 1 < js.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(js[i]);
        fuzz::check(c >= 0x20, "control character left in a JSON string");
        if (c == '\\') {
            ++i;  // the escaped character
        } else {
            fuzz::check(c != '"', "quote left unescaped in a JSON string");
        }
    }
    fuzz::check(ifm::base64(text).size() == (size + 2) / 3 * 4, "Base64 of the wrong length");
    return 0;
}
