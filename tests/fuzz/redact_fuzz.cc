// Redaction of logged texts: any text, any address and name, without a crash, an
// out-of-bounds read or a text that grows past its masks.
#include "_CorvaneBase/transport/redact.hh"
#include "fuzz_support.hh"

using namespace transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    std::string text = in.text();
    std::string once = redactSecrets(text);
    (void)redactAddress(text);
    (void)isSecretName(text);
    fuzz::check(once.size() <= text.size() + 4 * (text.size() + 1), "redacted text grew without bound");
    return 0;
}
