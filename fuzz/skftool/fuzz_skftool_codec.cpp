// skftool reads public keys, signatures and cipher texts from files a user
// hands it: every parser must refuse or accept any bytes without reading
// past them, and what it accepts must encode back to an equivalent value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec.h"

using namespace skftool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    if (auto p = sm2_spki_parse(in)) {
        if (sm2_spki_der(*p) != Bytes(data, data + size)) std::abort();
    }
    std::array<uint8_t, 32> r{}, s{};
    if (sm2_signature_parse(in, r, s)) {
        std::array<uint8_t, 32> r2{}, s2{};
        if (!sm2_signature_parse(sm2_signature_der(r, s), r2, s2) || r2 != r || s2 != s) std::abort();
    }
    if (auto c = sm2_cipher_parse(in)) {
        auto again = sm2_cipher_parse(sm2_cipher_der(*c));
        if (!again || again->cipher != c->cipher || again->hash != c->hash || again->x != c->x) std::abort();
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto der = pem_decode("PUBLIC KEY", text)) {
        auto back = pem_decode("PUBLIC KEY", pem_encode("PUBLIC KEY", *der));
        if (!back || *back != *der) std::abort();
    }
    if (auto h = from_hex(text)) {
        if (from_hex(to_hex(*h)) != h) std::abort();
    }
    return 0;
}
