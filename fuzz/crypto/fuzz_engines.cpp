// The interchangeable implementations must agree on arbitrary inputs: the SM4
// engines (portable, AES-NI, GFNI), SM4-CBC round trips, streaming against
// one-shot SM3, every SM3 compression function, and the two SM2 field
// arithmetics on d * G, on verification and on single products and squares.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "skfcrypto/sm2.h"
#include "skfcrypto/sm3.h"
#include "skfcrypto/sm4.h"

using skfcrypto::Sm4Impl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  uint8_t key[16], iv[16];
  std::memcpy(key, data, 16);
  std::memcpy(iv, data + 16, 16);
  data += 32;
  size -= 32;
  size_t nblocks = size / 16;

  std::vector<uint8_t> ref(16 * nblocks), out(16 * nblocks), cbc_ref(16 * nblocks);
  bool have_ref = false;
  for (Sm4Impl impl : {Sm4Impl::kPortable, Sm4Impl::kAesNi, Sm4Impl::kAesNiAvx2, Sm4Impl::kGfni}) {
    if (!skfcrypto::sm4_select_impl(impl)) continue;
    uint32_t rk[32];
    skfcrypto::sm4_key_schedule(key, rk);
    skfcrypto::sm4_ecb(rk, data, out.data(), nblocks);
    if (!have_ref) {
      ref = out;
      have_ref = true;
    } else if (out != ref) {
      std::abort();
    }
    // CBC: every engine's chained one-block path gives the same ciphertext
    // and chaining value, and decrypts back in place.
    uint8_t iv1[16], iv2[16];
    std::memcpy(iv1, iv, 16);
    std::memcpy(iv2, iv, 16);
    skfcrypto::sm4_cbc_encrypt(rk, iv1, data, out.data(), nblocks);
    if (impl == Sm4Impl::kPortable) {  // always available, always first
      cbc_ref = out;
    } else if (out != cbc_ref) {
      std::abort();
    }
    if (nblocks > 0 && std::memcmp(iv1, out.data() + 16 * (nblocks - 1), 16) != 0) std::abort();
    skfcrypto::sm4_reverse_round_keys(rk);
    skfcrypto::sm4_cbc_decrypt(rk, iv2, out.data(), out.data(), nblocks);
    if (nblocks > 0 && std::memcmp(out.data(), data, 16 * nblocks) != 0) std::abort();
  }
  skfcrypto::sm4_select_impl(Sm4Impl::kAuto);

  uint8_t d1[32], d2[32];
  skfcrypto::sm3(data, size, d1);
  skfcrypto::Sm3 h;
  size_t cut = size ? data[0] % (size + 1) : 0;
  h.update(data, cut);
  h.update(data + cut, size - cut);
  h.finish(d2);
  if (std::memcmp(d1, d2, 32) != 0) std::abort();
  // Every SM3 compression function gives the same digest.
  for (auto impl : {skfcrypto::Sm3Impl::kPortable, skfcrypto::Sm3Impl::kBmi2, skfcrypto::Sm3Impl::kAvx2,
                    skfcrypto::Sm3Impl::kAvx512}) {
    if (!skfcrypto::sm3_select_impl(impl)) continue;
    skfcrypto::sm3(data, size, d2);
    if (std::memcmp(d1, d2, 32) != 0) std::abort();
  }
  skfcrypto::sm3_select_impl(skfcrypto::Sm3Impl::kAuto);

  if (skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAdx)) {
    uint8_t p1[64], p2[64];
    bool a = skfcrypto::sm2::derive_public(key[0] & 1 ? d1 : data - 32, p1);
    skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kPortable);
    bool b = skfcrypto::sm2::derive_public(key[0] & 1 ? d1 : data - 32, p2);
    skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAuto);
    if (a != b || (a && std::memcmp(p1, p2, 64) != 0)) std::abort();
    // Verification: both arithmetics accept a signature made with the key
    // (a nonce from the input), reject it with a bit flipped, and agree on
    // arbitrary signature bytes.
    if (a && size >= 96) {
      uint8_t sig[64], junk[64];
      std::memcpy(junk, data + 32, 64);
      if (skfcrypto::sm2::sign_digest(data, key[0] & 1 ? d1 : data - 32, data + 64, sig) ==
          skfcrypto::sm2::SignStatus::kOk) {
        for (auto impl : {skfcrypto::sm2::Impl::kAdx, skfcrypto::sm2::Impl::kPortable}) {
          skfcrypto::sm2::select_impl(impl);
          if (!skfcrypto::sm2::verify_digest(data, sig, p1)) std::abort();
          sig[data[0] & 63] ^= static_cast<uint8_t>(1u << (data[1] & 7));
          if (skfcrypto::sm2::verify_digest(data, sig, p1)) std::abort();
          sig[data[0] & 63] ^= static_cast<uint8_t>(1u << (data[1] & 7));
        }
      }
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAdx);
      bool va = skfcrypto::sm2::verify_digest(data, junk, p1);
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kPortable);
      bool vb = skfcrypto::sm2::verify_digest(data, junk, p1);
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAuto);
      if (va != vb) std::abort();
    }
    // The field products themselves, squaring included.
    if (size >= 64) {
      uint8_t m1[32], m2[32], s1[32], s2[32];
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAdx);
      bool ma = skfcrypto::sm2::field_mont_mul(data, data + 32, m1);
      bool sa = skfcrypto::sm2::field_mont_sqr(data + 32, s1);
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kPortable);
      bool mb = skfcrypto::sm2::field_mont_mul(data, data + 32, m2);
      bool sb = skfcrypto::sm2::field_mont_sqr(data + 32, s2);
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAuto);
      if (ma != mb || sa != sb || (ma && std::memcmp(m1, m2, 32) != 0) || (sa && std::memcmp(s1, s2, 32) != 0))
        std::abort();
      // The inversion chain, and that it inverts.
      uint8_t i1[32], i2[32], one[32];
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAdx);
      bool ia = skfcrypto::sm2::field_inv(data, i1);
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kPortable);
      bool ib = skfcrypto::sm2::field_inv(data, i2);
      if (ia != ib || (ia && std::memcmp(i1, i2, 32) != 0)) std::abort();
      if (ia) {
        // a * a^-1 = 1, seen through Montgomery products: mont(a, a^-1) == mont(1, 1).
        uint8_t unit[32] = {}, ref[32];
        unit[31] = 1;
        skfcrypto::sm2::field_mont_mul(data, i1, one);
        skfcrypto::sm2::field_mont_mul(unit, unit, ref);
        if (std::memcmp(one, ref, 32) != 0) std::abort();
      }
      // The binary-GCD inversion against the exponentiations, modulo p and
      // modulo n.
      for (bool order : {false, true}) {
        uint8_t f[32], e[32];
        bool fa = skfcrypto::sm2::mod_inverse(data + 32, order, true, f);
        bool ea = skfcrypto::sm2::mod_inverse(data + 32, order, false, e);
        if (fa != ea || (fa && std::memcmp(f, e, 32) != 0)) std::abort();
      }
      skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAuto);
    }
    // Verification's point doubling and additions: the whole MULX/ADX
    // routines against the composed portable field operations on arbitrary
    // coordinates (the formulas are polynomials; values not below p are
    // refused by both).
    if (size >= 192) {
      uint8_t pa[96], pb[96];
      const uint8_t* q = data + 96;
      auto both = [&](auto&& op) {
        std::memcpy(pa, data, 96);
        std::memcpy(pb, data, 96);
        skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAdx);
        bool a = op(pa);
        skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kPortable);
        bool b = op(pb);
        skfcrypto::sm2::select_impl(skfcrypto::sm2::Impl::kAuto);
        if (a != b || (a && std::memcmp(pa, pb, 96) != 0)) std::abort();
      };
      both([](uint8_t* p) { return skfcrypto::sm2::jacobian_double(p, 1); });
      both([q](uint8_t* p) { return skfcrypto::sm2::jacobian_add(p, q, true); });
      both([q](uint8_t* p) { return skfcrypto::sm2::jacobian_add(p, q, false); });
      // The co-Z addition writes both operands: the sum into a copy of q.
      both([q](uint8_t* p) {
        uint8_t sum[96];
        std::memcpy(sum, q, 96);
        if (!skfcrypto::sm2::jacobian_add_coz(p, sum)) return false;
        for (int i = 0; i < 96; ++i) p[i] ^= sum[i];  // compare d and the sum at once
        return true;
      });
    }
  }
  return 0;
}
