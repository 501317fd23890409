// SM2 on the recommended 256-bit curve. Scalars and coordinates are 32-byte
// big-endian strings; points are x || y (64 bytes), signatures r || s.
//
// Work with a secret scalar (key generation, signing, decryption, key
// agreement) runs in constant time; verification works on public data only
// and takes the faster variable-time route.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skfcrypto::sm2 {

inline constexpr std::size_t kIdMaxBytes = 8191;  // ENTL is a 16-bit bit count
inline constexpr std::size_t kCipherOverhead = 97;  // 0x04 || C1 || C3

// The curve constants, big-endian.
extern const std::uint8_t kP[32], kA[32], kB[32], kN[32], kGx[32], kGy[32];

// Reduces a 32-byte value once modulo n (subtracting n when not below it).
void reduce_once_mod_n(const std::uint8_t in[32], std::uint8_t out[32]);

// pub = d * G. False when d is 0 modulo n.
bool derive_public(const std::uint8_t d[32], std::uint8_t pub[64]);

// A valid public key: both coordinates below p, on the curve (which also
// excludes the all-zero encoding of the point at infinity).
bool public_key_valid(const std::uint8_t pub[64]);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA). False when the ID is
// longer than kIdMaxBytes.
bool compute_z(const std::uint8_t* id, std::size_t idlen, const std::uint8_t pub[64], std::uint8_t z[32]);
// e = SM3(Z || M)
bool compute_e(const std::uint8_t* id, std::size_t idlen, const std::uint8_t pub[64], const std::uint8_t* msg,
               std::size_t msglen, std::uint8_t e[32]);

enum class SignStatus {
  kOk,
  kBadKey,       // d is 0 or n - 1 modulo n
  kBadNonce,     // k is 0 modulo n
  kRetryNonce,   // r = 0, r + k = n or s = 0: another nonce is needed
};

// Signs the digest e with private key d and nonce k.
SignStatus sign_digest(const std::uint8_t e[32], const std::uint8_t d[32], const std::uint8_t k[32],
                       std::uint8_t sig[64]);
// Same with nonces drawn from the kernel's random source until one works.
bool sign_digest_random(const std::uint8_t e[32], const std::uint8_t d[32], std::uint8_t sig[64]);

bool verify_digest(const std::uint8_t e[32], const std::uint8_t sig[64], const std::uint8_t pub[64]);

enum class CryptStatus {
  kOk,
  kBadKey,         // public key invalid / private key 0
  kBadNonce,       // k is 0 modulo n
  kInfinity,       // the shared point is the point at infinity
  kZeroKeystream,  // the derived keystream is all zero
  kBadPoint,       // C1 not on the curve
  kHashMismatch,   // C3 does not match
  kBadLength,
};

// out = 0x04 || C1 || C3 || C2, kCipherOverhead + len bytes.
CryptStatus encrypt(const std::uint8_t pub[64], const std::uint8_t k[32], const std::uint8_t* msg,
                    std::size_t len, std::uint8_t* out);
// in is a C1 C3 C2 ciphertext of inlen > kCipherOverhead bytes (the prefix
// byte is not checked); out receives inlen - kCipherOverhead bytes and is
// wiped when the check value does not match.
CryptStatus decrypt(const std::uint8_t d[32], const std::uint8_t* in, std::size_t inlen, std::uint8_t* out);

// The field arithmetic used: kAuto picks MULX/ADX when the CPU has it; the
// others exist so tests can run both. False when the CPU lacks it.
enum class Impl { kAuto, kPortable, kAdx };
bool select_impl(Impl impl);

// The Montgomery products modulo p of the selected field arithmetic,
// a * b / 2^256 mod p and a^2 / 2^256 mod p, on big-endian values below p
// (false otherwise). They exist so tests can compare every multiplication
// and squaring path with an independent big-number library.
bool field_mont_mul(const std::uint8_t a[32], const std::uint8_t b[32], std::uint8_t out[32]);
bool field_mont_sqr(const std::uint8_t a[32], std::uint8_t out[32]);
// a^-1 mod p (big-endian, 0 < a < p; false otherwise) through the
// constant-time exponentiation, a long chain of squarings, for the same
// comparison.
bool field_inv(const std::uint8_t a[32], std::uint8_t out[32]);
// a^-1 modulo p, or modulo n when `order` (big-endian, 0 < a below the
// modulus; false otherwise): through the variable-time binary GCD that
// inverts public values and blinded secrets when `fast`, else through the
// constant-time exponentiation, so tests can set the two against each other
// and against an independent big-number library.
bool mod_inverse(const std::uint8_t a[32], bool order, bool fast, std::uint8_t out[32]);

// Verification's point arithmetic in Jacobian coordinates (X / Z^2, Y / Z^3;
// Z = 0 is the point at infinity) on X || Y || Z, each 32 bytes big-endian
// as the arithmetic holds it (Montgomery form) and below p; false
// otherwise. The formulas are polynomials, so any such coordinates serve:
// they exist so tests can set the whole-routine MULX/ADX path against the
// composed field operations value for value, including inputs near p.
// p is doubled n times in place (n = 1 for points off the curve, whose
// doublings may meet Z = 0). The addition adds q in place to p: q affine
// takes its X and Y (Z ignored), else q has Z != 0 (false otherwise).
bool jacobian_double(std::uint8_t p[96], unsigned n);
bool jacobian_add(std::uint8_t p[96], const std::uint8_t q[96], bool q_affine);
// The co-Z addition that builds verification's table: q and d taken on d's
// Z (q's Z ignored), q becomes q + d and d the same point on the sum's Z.
bool jacobian_add_coz(std::uint8_t d[96], std::uint8_t q[96]);

// x-coordinate (and y when wanted) of d * P for a valid P; `blind` (32
// bytes, may be null) randomises the projective start. False when P is
// invalid, d is 0 modulo n or the result is the point at infinity.
bool shared_point(const std::uint8_t d[32], const std::uint8_t pub[64], const std::uint8_t* blind,
                  std::uint8_t out[64]);

}  // namespace skfcrypto::sm2
