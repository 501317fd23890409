/*
 * Converts between byte strings and the text and DER forms the tool exchanges: hex, base64, PEM,
 * SM2 SubjectPublicKeyInfo, signatures as a SEQUENCE of two INTEGERs, and SM2 cipher texts in DER
 * or raw form. The writers build output by appending DER elements. der_tlv picks the short or long
 * length form, and der_unsigned or put_integer trim integers and add a sign byte where needed. The
 * readers walk a span that each helper moves past the element it consumed, so a parse succeeds
 * only when every element matches in order and nothing is left over. Failures come back as nullopt
 * or false, never as exceptions.
 */
#include "codec.h"

#include <algorithm>
#include <cstring>

namespace skftool {
namespace {

// Base64 alphabet: a character's index in it is its 6-bit value. base64_decode finds that index
// with strchr, which would also match the terminating NUL, so that character is rejected
// separately.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value 0 to 15 of one hex digit in either case, or -1, which from_hex treats as a parse failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The SPKI of an SM2 key up to the point's 0x04: SEQUENCE, AlgorithmIdentifier
// {id-ecPublicKey 1.2.840.10045.2.1, sm2 1.2.156.10197.1.301}, BIT STRING.
constexpr uint8_t kSpkiPrefix[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};

// Writes a 32-byte big-endian value as a minimal DER INTEGER. Leading zero bytes are dropped, and
// 0x00 is prefixed when the first kept byte has its top bit set, so the value cannot read as
// negative. Example: 00 00 9F followed by 29 more bytes gives i = 2, pad = true and length 32 - 2
// + 1 = 31. The length is at most 33, so the one-byte short form always fits.
void put_integer(Bytes& out, std::span<const uint8_t, 32> v) {
    size_t i = 0;
    while (i < 31 && v[i] == 0) i++;
    bool pad = (v[i] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(32 - i + (pad ? 1 : 0)));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), v.begin() + static_cast<long>(i), v.end());
}

// Reads one DER INTEGER of at most 32 significant bytes into a 32-byte
// big-endian value.
bool get_integer(std::span<const uint8_t>& in, std::array<uint8_t, 32>& out) {
    if (in.size() < 2 || in[0] != 0x02) return false;
    size_t len = in[1];
    // Only the short length form is accepted. 33 leaves room for a 0x00 sign byte before 32
    // significant bytes.
    if (len == 0 || len > 33 || in.size() < 2 + len) return false;
    std::span<const uint8_t> v = in.subspan(2, len);
    // Reading v[0] is in bounds because len is at least 1 here.
    if ((v[0] & 0x80) != 0) return false;  // negative
    while (v.size() > 1 && v[0] == 0) v = v.subspan(1);
    if (v.size() > 32) return false;
    out.fill(0);
    std::copy(v.begin(), v.end(), out.end() - static_cast<long>(v.size()));
    in = in.subspan(2 + len);
    return true;
}

}  // namespace

// Two lowercase digits per byte, high nibble first; 0xA5 becomes "a5" and empty input gives "".
std::string to_hex(std::span<const uint8_t> data) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (uint8_t b : data) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::optional<Bytes> from_hex(const std::string& text) {
    Bytes out;
    // hi holds the first digit of a pending pair; -1 means no digit is pending.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        int v = hex_digit(c);
        if (v < 0) return std::nullopt;
        if (hi < 0) {
            hi = v;
        } else {
            // The pair "3f" combines as 3 << 4 | 15 = 0x3F.
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit still pending at the end means an odd number of digits.
    if (hi >= 0) return std::nullopt;
    return out;
}

std::string base64_encode(std::span<const uint8_t> data) {
    std::string s;
    size_t i = 0;
    // Each full group of three bytes becomes four characters, taking 6 bits at a time from bit 18
    // down.
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        for (int k = 18; k >= 0; k -= 6) s += kB64[(v >> k) & 63];
    }
    // A tail of one byte yields two characters plus "==", and a tail of two bytes yields three
    // plus "=". Example: the single byte 0x4D gives v = 0x4D0000, which encodes as "TQ==".
    size_t rest = data.size() - i;
    if (rest > 0) {
        uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        s += kB64[(v >> 18) & 63];
        s += kB64[(v >> 12) & 63];
        s += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        s += '=';
    }
    return s;
}

std::optional<Bytes> base64_decode(const std::string& text) {
    Bytes out;
    // acc is never cleared; old bits shift out of the top. The cast to uint8_t keeps only the 8
    // bits just above the `bits` that are still pending, and fewer than 8 leftover bits at the end
    // are dropped.
    uint32_t acc = 0;
    int bits = 0;
    bool ended = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        // '=' marks the end of the data. Further '=' characters or blanks are allowed after it,
        // but any alphabet character after it fails.
        if (c == '=') {
            ended = true;
            continue;
        }
        const char* p = std::strchr(kB64, c);
        if (ended || c == '\0' || p == nullptr) return std::nullopt;
        acc = acc << 6 | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string pem_encode(const std::string& label, std::span<const uint8_t> der) {
    std::string b64 = base64_encode(der);
    std::string s = "-----BEGIN " + label + "-----\n";
    // Each line holds 64 characters and ends with a newline; empty input produces only the two
    // marker lines.
    for (size_t i = 0; i < b64.size(); i += 64) s += b64.substr(i, 64) + "\n";
    return s + "-----END " + label + "-----\n";
}

// Text outside the markers is ignored, and the end marker is searched for only after the begin
// marker. The body goes to base64_decode, which skips the line breaks.
std::optional<Bytes> pem_decode(const std::string& label, const std::string& text) {
    std::string begin = "-----BEGIN " + label + "-----";
    std::string end = "-----END " + label + "-----";
    size_t b = text.find(begin);
    if (b == std::string::npos) return std::nullopt;
    b += begin.size();
    size_t e = text.find(end, b);
    if (e == std::string::npos) return std::nullopt;
    return base64_decode(text.substr(b, e - b));
}

// The DER builders below size their output before filling it: appending to
// a vector built from a short constant makes GCC 12 at -O3 warn about
// copies past the first allocation.
Bytes sm2_spki_der(const Sm2Point& p) {
    // Sized to the prefix plus the two 32-byte coordinates; the three copies then fill it back to
    // back.
    Bytes der(sizeof kSpkiPrefix + p.x.size() + p.y.size());
    auto at = std::copy(std::begin(kSpkiPrefix), std::end(kSpkiPrefix), der.begin());
    at = std::copy(p.x.begin(), p.x.end(), at);
    std::copy(p.y.begin(), p.y.end(), at);
    return der;
}

std::optional<Sm2Point> sm2_spki_parse(std::span<const uint8_t> der) {
    // Only this exact uncompressed SM2 encoding is accepted. The length must be the prefix plus 64
    // and the prefix must match byte for byte, so other curves, compressed points or trailing data
    // yield nullopt.
    if (der.size() != sizeof kSpkiPrefix + 64 ||
        !std::equal(std::begin(kSpkiPrefix), std::end(kSpkiPrefix), der.begin()))
        return std::nullopt;
    Sm2Point p;
    std::copy_n(der.begin() + sizeof kSpkiPrefix, 32, p.x.begin());
    std::copy_n(der.begin() + sizeof kSpkiPrefix + 32, 32, p.y.begin());
    return p;
}

Bytes sm2_signature_der(std::span<const uint8_t, 32> r, std::span<const uint8_t, 32> s) {
    // SEQUENCE of two INTEGERs of at most 33 content bytes each.
    Bytes der;
    // Room for a 2-byte header plus, per INTEGER, a tag, a length, a sign byte and 32 value bytes.
    der.reserve(2 + 2 * 35);
    der.push_back(0x30);
    // Placeholder length, set once both INTEGERs are written. The content is at most 70 bytes, so
    // the short form holds it.
    der.push_back(0);
    put_integer(der, r);
    put_integer(der, s);
    der[1] = static_cast<uint8_t>(der.size() - 2);
    return der;
}

bool sm2_signature_parse(std::span<const uint8_t> der, std::array<uint8_t, 32>& r,
                         std::array<uint8_t, 32>& s) {
    // The SEQUENCE must use the short length form and cover exactly the rest of the input. Bytes
    // left after s make in.empty() false, and the parse fails.
    if (der.size() < 2 || der[0] != 0x30 || der[1] != der.size() - 2) return false;
    std::span<const uint8_t> in = der.subspan(2);
    return get_integer(in, r) && get_integer(in, s) && in.empty();
}

// Bodies under 128 bytes get a one-byte length. Longer bodies get 0x80 | count followed by the
// big-endian length; a 300-byte body, for example, gets 82 01 2C.
Bytes der_tlv(uint8_t tag, std::span<const uint8_t> body) {
    Bytes out{tag};
    size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (; n != 0; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Trims leading zeros down to one byte and prefixes 0x00 when the top bit is set. Empty input
// becomes INTEGER 0 (02 01 00), and 80 becomes 02 02 00 80.
Bytes der_unsigned(std::span<const uint8_t> value) {
    while (value.size() > 1 && value[0] == 0) value = value.subspan(1);
    Bytes v;
    if (!value.empty() && (value[0] & 0x80) != 0) v.push_back(0);
    v.insert(v.end(), value.begin(), value.end());
    if (v.empty()) v.push_back(0);
    return der_tlv(0x02, v);
}

namespace {

// Reads the tag and length of one element; `body` gets its content and `in`
// moves past it.
bool der_next(std::span<const uint8_t>& in, uint8_t tag, std::span<const uint8_t>& body) {
    if (in.size() < 2 || in[0] != tag) return false;
    size_t len = in[1], head = 2;
    if (len & 0x80) {
        size_t count = len & 0x7F;
        // At most three long-form length bytes are accepted; the indefinite form 0x80 (count 0)
        // fails.
        if (count == 0 || count > 3 || in.size() < 2 + count) return false;
        len = 0;
        for (size_t i = 0; i < count; i++) len = len << 8 | in[2 + i];
        head += count;
    }
    // The check subtracts head from the size rather than adding len to head, so a large decoded
    // length cannot wrap the comparison.
    if (in.size() - head < len) return false;
    body = in.subspan(head, len);
    in = in.subspan(head + len);
    return true;
}

// Same rules as get_integer, except that the element may use a long-form length through der_next.
// A negative value or more than 32 significant bytes fails.
bool der_integer32(std::span<const uint8_t>& in, std::array<uint8_t, 32>& out) {
    std::span<const uint8_t> v;
    if (!der_next(in, 0x02, v) || v.empty() || (v[0] & 0x80) != 0) return false;
    while (v.size() > 1 && v[0] == 0) v = v.subspan(1);
    if (v.size() > 32) return false;
    out.fill(0);
    std::copy(v.begin(), v.end(), out.end() - static_cast<long>(v.size()));
    return true;
}

}  // namespace

// The coordinates are trimmed and sign-padded as INTEGERs, so their encoded length varies with the
// value. Hash and cipher go in as OCTET STRINGs, and everything is wrapped in one SEQUENCE.
Bytes sm2_cipher_der(const Sm2Cipher& c) {
    Bytes body = der_unsigned(c.x);
    Bytes y = der_unsigned(c.y), h = der_tlv(0x04, c.hash), ct = der_tlv(0x04, c.cipher);
    body.insert(body.end(), y.begin(), y.end());
    body.insert(body.end(), h.begin(), h.end());
    body.insert(body.end(), ct.begin(), ct.end());
    return der_tlv(0x30, body);
}

// This form has no length fields; a reader relies on the fixed 32-byte fields before the cipher.
Bytes sm2_cipher_raw(const Sm2Cipher& c) {
    Bytes out;
    out.reserve(1 + c.x.size() + c.y.size() + c.hash.size() + c.cipher.size());
    out.push_back(0x04);
    out.insert(out.end(), c.x.begin(), c.x.end());
    out.insert(out.end(), c.y.begin(), c.y.end());
    out.insert(out.end(), c.hash.begin(), c.hash.end());
    out.insert(out.end(), c.cipher.begin(), c.cipher.end());
    return out;
}

std::optional<Sm2Cipher> sm2_cipher_parse(std::span<const uint8_t> in) {
    Sm2Cipher c;
    // A leading 0x04 selects the raw form, and a DER input starts with 0x30 instead. The raw form
    // needs at least 97 bytes; everything after byte 97 is the cipher, which may be empty.
    if (!in.empty() && in[0] == 0x04) {
        if (in.size() < 1 + 96) return std::nullopt;
        std::copy_n(in.begin() + 1, 32, c.x.begin());
        std::copy_n(in.begin() + 33, 32, c.y.begin());
        std::copy_n(in.begin() + 65, 32, c.hash.begin());
        c.cipher.assign(in.begin() + 97, in.end());
        return c;
    }
    std::span<const uint8_t> seq, hash, cipher;
    // The input must be one SEQUENCE with nothing after it. Inside, the order is fixed, the hash
    // must be exactly 32 bytes and no element may follow the cipher.
    if (!der_next(in, 0x30, seq) || !in.empty()) return std::nullopt;
    if (!der_integer32(seq, c.x) || !der_integer32(seq, c.y) || !der_next(seq, 0x04, hash) ||
        hash.size() != 32 || !der_next(seq, 0x04, cipher) || !seq.empty())
        return std::nullopt;
    std::copy(hash.begin(), hash.end(), c.hash.begin());
    c.cipher.assign(cipher.begin(), cipher.end());
    return c;
}

}  // namespace skftool
