// SM2 point arithmetic, key handling, signatures and public-key encryption.
//
// Points are kept in homogeneous projective coordinates (X : Y : Z), field
// elements in Montgomery form, and added with the complete formulas for
// short Weierstrass curves with a = -3 (Renes, Costello, Batina 2016). The
// formulas have no exceptional cases (doubling, inverse points and the point
// at infinity (0 : 1 : 0) all come out right), so constant-time code needs no
// special-casing.
//
// Fixed-base multiples of G come from a table of 37 windows of 7 bits, each
// holding 1..64 times 2^(7i) G in affine form; scalars are Booth-recoded into
// signed digits in [-64, 64]. Secret scalars read the whole window with masks;
// verification, which handles only public data, indexes the table directly.
#include "skfcrypto/sm2.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "sm2_arith.h"
#include "skfcrypto/sm3.h"
#include "skfcrypto/util.h"
#include "cpu.h"

namespace skfcrypto::sm2 {

using namespace skfcrypto::detail;

const std::uint8_t kP[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
                             0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const std::uint8_t kA[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
                             0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfc};
const std::uint8_t kB[32] = {0x28, 0xe9, 0xfa, 0x9e, 0x9d, 0x9f, 0x5e, 0x34, 0x4d, 0x5a, 0x9e,
                             0x4b, 0xcf, 0x65, 0x09, 0xa7, 0xf3, 0x97, 0x89, 0xf5, 0x15, 0xab,
                             0x8f, 0x92, 0xdd, 0xbc, 0xbd, 0x41, 0x4d, 0x94, 0x0e, 0x93};
const std::uint8_t kN[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0x72, 0x03, 0xdf, 0x6b, 0x21, 0xc6,
                             0x05, 0x2b, 0x53, 0xbb, 0xf4, 0x09, 0x39, 0xd5, 0x41, 0x23};
const std::uint8_t kGx[32] = {0x32, 0xc4, 0xae, 0x2c, 0x1f, 0x19, 0x81, 0x19, 0x5f, 0x99, 0x04,
                              0x46, 0x6a, 0x39, 0xc9, 0x94, 0x8f, 0xe3, 0x0b, 0xbf, 0xf2, 0x66,
                              0x0b, 0xe1, 0x71, 0x5a, 0x45, 0x89, 0x33, 0x4c, 0x74, 0xc7};
const std::uint8_t kGy[32] = {0xbc, 0x37, 0x36, 0xa2, 0xf4, 0xf6, 0x77, 0x9c, 0x59, 0xbd, 0xce,
                              0xe3, 0x6b, 0x69, 0x21, 0x53, 0xd0, 0xa9, 0x87, 0x7c, 0xc6, 0x2a,
                              0x47, 0x40, 0x02, 0xdf, 0x32, 0xe5, 0x21, 0x39, 0xf0, 0xa0};

namespace {

// ------------------------------------------------------------ conversions

Fe from_bytes(const std::uint8_t b[32]) {
  Fe r;
  for (int i = 0; i < 4; ++i) r.v[i] = load_be64(b + 8 * (3 - i));
  return r;
}

void to_bytes(std::uint8_t b[32], const Fe& a) {
  for (int i = 0; i < 4; ++i) store_be64(b + 8 * (3 - i), a.v[i]);
}

// 1 when a < m
bool less_than(const Fe& a, const Fe& m) {
  Fe t;
  return sub4(t, a, m) != 0;
}

template <typename T>
void wipe(T& x) {
  secure_wipe(&x, sizeof x);
}


}  // namespace

// The whole point arithmetic exists twice: over the portable field
// multiplication and over the MULX/ADX one. The choice is made once per call
// at the public entry points below.
namespace {
namespace portable_impl {
SKF_INLINE void fe_mul(Fe& r, const Fe& a, const Fe& b) { fe_mont_mul_portable(r, a, b); }
SKF_INLINE void fe_sqr(Fe& r, const Fe& a) { fe_mont_sqr_portable(r, a); }
SKF_INLINE void sc_mont_mul(Fe& r, const Fe& a, const Fe& b) { sc_mont_mul_portable(r, a, b); }
// No whole-routine point operations: verification composes the field
// operations above.
constexpr bool kJacobianRoutines = false;
#include "sm2_impl.inc"
}  // namespace portable_impl
namespace adx_impl {
SKF_INLINE void fe_mul(Fe& r, const Fe& a, const Fe& b) { fe_mont_mul_adx_p(r, a, b); }
SKF_INLINE void fe_sqr(Fe& r, const Fe& a) { fe_mont_sqr_adx(r, a); }
SKF_INLINE void sc_mont_mul(Fe& r, const Fe& a, const Fe& b) { sc_mont_mul_adx(r, a, b); }
// Verification's doublings and additions as single MULX/ADX routines.
constexpr bool kJacobianRoutines = true;
#include "sm2_impl.inc"
}  // namespace adx_impl

bool adx_available() { return detail::cpu_features().bmi2 && detail::cpu_features().adx; }

// -1 not chosen yet, 0 portable, 1 MULX/ADX
std::atomic<int> g_impl{-1};

bool use_adx() {
  int v = g_impl.load(std::memory_order_relaxed);
  if (v < 0) {
    v = adx_available() ? 1 : 0;
    g_impl.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}
}  // namespace

bool select_impl(Impl impl) {
  if (impl == Impl::kAdx && !adx_available()) return false;
  g_impl.store(impl == Impl::kPortable ? 0 : impl == Impl::kAdx ? 1 : (adx_available() ? 1 : 0));
  return true;
}

#define SKF_SM2_DISPATCH(call) return use_adx() ? adx_impl::call : portable_impl::call

void reduce_once_mod_n(const std::uint8_t in[32], std::uint8_t out[32]) {
  if (use_adx()) adx_impl::reduce_once_mod_n_impl(in, out); else portable_impl::reduce_once_mod_n_impl(in, out);
}

bool derive_public(const std::uint8_t d[32], std::uint8_t pub[64]) {
  SKF_SM2_DISPATCH(derive_public_impl(d, pub));
}

bool public_key_valid(const std::uint8_t pub[64]) {
  SKF_SM2_DISPATCH(public_key_valid_impl(pub));
}

bool compute_z(const std::uint8_t* id, std::size_t idlen, const std::uint8_t pub[64], std::uint8_t z[32]) {
  SKF_SM2_DISPATCH(compute_z_impl(id, idlen, pub, z));
}

bool compute_e(const std::uint8_t* id, std::size_t idlen, const std::uint8_t pub[64], const std::uint8_t* msg,
               std::size_t msglen, std::uint8_t e[32]) {
  SKF_SM2_DISPATCH(compute_e_impl(id, idlen, pub, msg, msglen, e));
}

SignStatus sign_digest(const std::uint8_t e_bytes[32], const std::uint8_t d_bytes[32], const std::uint8_t k_bytes[32],
                       std::uint8_t sig[64]) {
  SKF_SM2_DISPATCH(sign_digest_impl(e_bytes, d_bytes, k_bytes, sig));
}

bool sign_digest_random(const std::uint8_t e[32], const std::uint8_t d[32], std::uint8_t sig[64]) {
  SKF_SM2_DISPATCH(sign_digest_random_impl(e, d, sig));
}

bool verify_digest(const std::uint8_t e_bytes[32], const std::uint8_t sig[64], const std::uint8_t pub[64]) {
  SKF_SM2_DISPATCH(verify_digest_impl(e_bytes, sig, pub));
}

CryptStatus encrypt(const std::uint8_t pub[64], const std::uint8_t k_bytes[32], const std::uint8_t* msg,
                    std::size_t len, std::uint8_t* out) {
  SKF_SM2_DISPATCH(encrypt_impl(pub, k_bytes, msg, len, out));
}

CryptStatus decrypt(const std::uint8_t d_bytes[32], const std::uint8_t* in, std::size_t inlen, std::uint8_t* out) {
  SKF_SM2_DISPATCH(decrypt_impl(d_bytes, in, inlen, out));
}

bool field_mont_mul(const std::uint8_t a[32], const std::uint8_t b[32], std::uint8_t out[32]) {
  SKF_SM2_DISPATCH(field_mont_mul_impl(a, b, out));
}

bool field_mont_sqr(const std::uint8_t a[32], std::uint8_t out[32]) { SKF_SM2_DISPATCH(field_mont_sqr_impl(a, out)); }

bool field_inv(const std::uint8_t a[32], std::uint8_t out[32]) { SKF_SM2_DISPATCH(field_inv_impl(a, out)); }

bool mod_inverse(const std::uint8_t a[32], bool order, bool fast, std::uint8_t out[32]) {
  SKF_SM2_DISPATCH(mod_inverse_impl(a, order, fast, out));
}

bool jacobian_double(std::uint8_t p[96], unsigned n) { SKF_SM2_DISPATCH(jacobian_double_impl(p, n)); }

bool jacobian_add_coz(std::uint8_t d[96], std::uint8_t q[96]) { SKF_SM2_DISPATCH(jacobian_add_coz_impl(d, q)); }

bool jacobian_add(std::uint8_t p[96], const std::uint8_t q[96], bool q_affine) {
  SKF_SM2_DISPATCH(jacobian_add_impl(p, q, q_affine));
}

bool shared_point(const std::uint8_t d_bytes[32], const std::uint8_t pub[64], const std::uint8_t* blind_bytes,
                  std::uint8_t out[64]) {
  SKF_SM2_DISPATCH(shared_point_impl(d_bytes, pub, blind_bytes, out));
}

}  // namespace skfcrypto::sm2
