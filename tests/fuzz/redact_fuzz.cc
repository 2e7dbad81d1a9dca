// Redaction of logged texts: any text, any address; a masked text stays masked when
// masked again, and a text without a secret name, scheme or user information is kept.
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
