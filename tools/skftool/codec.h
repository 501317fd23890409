// Encodings the tool reads and writes: hex, base64/PEM, and the DER forms of
// SM2 public keys and signatures that OpenSSL and other tools use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skftool {

using Bytes = std::vector<uint8_t>;

std::string to_hex(std::span<const uint8_t> data);
// Accepts upper or lower case and ignores blanks and newlines; nullopt for
// anything else or an odd number of digits.
std::optional<Bytes> from_hex(const std::string& text);

std::string base64_encode(std::span<const uint8_t> data);
std::optional<Bytes> base64_decode(const std::string& text);

// "-----BEGIN label-----" with 64-column base64 lines.
std::string pem_encode(const std::string& label, std::span<const uint8_t> der);
// The body of the first block with this label; nullopt when there is none.
std::optional<Bytes> pem_decode(const std::string& label, const std::string& text);

// An SM2 public key (x, y: 32 bytes each, big-endian).
struct Sm2Point {
    std::array<uint8_t, 32> x{};
    std::array<uint8_t, 32> y{};
};

// SubjectPublicKeyInfo with id-ecPublicKey and the SM2 curve.
Bytes sm2_spki_der(const Sm2Point& p);
std::optional<Sm2Point> sm2_spki_parse(std::span<const uint8_t> der);

// Ecdsa-Sig-Value: SEQUENCE { INTEGER r, INTEGER s }.
Bytes sm2_signature_der(std::span<const uint8_t, 32> r, std::span<const uint8_t, 32> s);
bool sm2_signature_parse(std::span<const uint8_t> der, std::array<uint8_t, 32>& r,
                         std::array<uint8_t, 32>& s);

// An SM2 cipher text C1 (point), C3 (SM3 hash) and C2 (the cipher).
struct Sm2Cipher {
    std::array<uint8_t, 32> x{};
    std::array<uint8_t, 32> y{};
    std::array<uint8_t, 32> hash{};
    Bytes cipher;
};
// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher },
// the form OpenSSL reads.
Bytes sm2_cipher_der(const Sm2Cipher& c);
// 04 || x || y || hash || cipher.
Bytes sm2_cipher_raw(const Sm2Cipher& c);
// Either form.
std::optional<Sm2Cipher> sm2_cipher_parse(std::span<const uint8_t> in);

// One DER element with its tag and length; and a non-negative INTEGER from
// big-endian bytes.
Bytes der_tlv(uint8_t tag, std::span<const uint8_t> body);
Bytes der_unsigned(std::span<const uint8_t> value);

}  // namespace skftool
