/*
 * Computes one side's SM2 agreement key on OpenSSL's SM2 curve. It forms t from its own static and
 * temporary scalars, multiplies the peer's combined public points by t, and feeds the shared
 * point's coordinates with ZA and ZB to the SM3 KDF for 16 bytes. unique_ptr deleters free every
 * OpenSSL object on each early return, and BIGNUMs are freed with clearing. Any OpenSSL failure or
 * a point at infinity gives nullopt.
 */
#include "skf_agreement.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <vector>

#include <skfcrypto/sm3.h>
#include <skfcrypto/util.h>

namespace sdsim::skf {

namespace {

// Deleters for the aliases below; BN_clear_free wipes a BIGNUM before freeing it.
struct GroupFree { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct CtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Reads the bytes as a big-endian unsigned number; an empty span gives zero.
Bn bn(std::span<const std::uint8_t> b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

// The 64-byte point is x in the first 32 bytes and y in the last 32, each big-endian. Null comes
// back when allocation or setting the coordinates fails.
EcPoint point(const EC_GROUP* g, const Point& p, BN_CTX* ctx) {
  EcPoint out(EC_POINT_new(g));
  Bn x = bn(std::span(p).first(32)), y = bn(std::span(p).last(32));
  if (!out || !EC_POINT_set_affine_coordinates(g, out.get(), x.get(), y.get(), ctx)) return nullptr;
  return out;
}

// x̄ = 2^127 + (x mod 2^127)
Bn xbar(std::span<const std::uint8_t> x) {
  // Example: x = 5 gives 2^127 + 5, and x = 2^200 loses every bit from 127 up, giving 2^127.
  Bn v = bn(x);
  BN_mask_bits(v.get(), 127);
  BN_set_bit(v.get(), 127);
  return v;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> sm2_agree(const Scalar& d, const Scalar& r, const Point& ownTemp,
                                                      const Point& peer, const Point& peerTemp,
                                                      std::span<const std::uint8_t> za,
                                                      std::span<const std::uint8_t> zb) {
  Group g(EC_GROUP_new_by_curve_name(NID_sm2));
  Ctx ctx(BN_CTX_new());
  if (!g || !ctx) return std::nullopt;
  // The order is borrowed from g and lives as long as g; it is not freed here.
  const BIGNUM* n = EC_GROUP_get0_order(g.get());
  // t = (d + x̄own · r) mod n
  Bn t(BN_new());
  Bn x1 = xbar(std::span(ownTemp).first(32));
  Bn dd = bn(d), rr = bn(r);
  // Multiply first, then add d, both mod n, so t ends in [0, n).
  if (!BN_mod_mul(t.get(), x1.get(), rr.get(), n, ctx.get()) || !BN_mod_add(t.get(), t.get(), dd.get(), n, ctx.get()))
    return std::nullopt;
  // S = t · (P + x̄peer · R)
  EcPoint p = point(g.get(), peer, ctx.get()), rp = point(g.get(), peerTemp, ctx.get());
  if (!p || !rp) return std::nullopt;
  Bn x2 = xbar(std::span(peerTemp).first(32));
  EcPoint sum(EC_POINT_new(g.get())), s(EC_POINT_new(g.get()));
  // sum becomes x̄peer·R, then R term plus P; s = t·sum. An infinite s has no affine coordinates
  // and is rejected.
  if (!EC_POINT_mul(g.get(), sum.get(), nullptr, rp.get(), x2.get(), ctx.get()) ||
      !EC_POINT_add(g.get(), sum.get(), sum.get(), p.get(), ctx.get()) ||
      !EC_POINT_mul(g.get(), s.get(), nullptr, sum.get(), t.get(), ctx.get()) ||
      EC_POINT_is_at_infinity(g.get(), s.get()))
    return std::nullopt;
  Bn sx(BN_new()), sy(BN_new());
  if (!EC_POINT_get_affine_coordinates(g.get(), s.get(), sx.get(), sy.get(), ctx.get())) return std::nullopt;
  // binpad left-pads with zeros, so x and y take exactly 32 bytes each even with leading zero
  // bytes.
  std::vector<std::uint8_t> z(64);
  BN_bn2binpad(sx.get(), z.data(), 32);
  BN_bn2binpad(sy.get(), z.data() + 32, 32);
  z.insert(z.end(), za.begin(), za.end());
  z.insert(z.end(), zb.begin(), zb.end());
  std::array<std::uint8_t, 16> key;
  const bool ok = skfcrypto::kdf_sm3(z.data(), z.size(), key.data(), key.size());
  // Z holds the shared secret and is wiped whether or not the KDF succeeded.
  skfcrypto::secure_wipe(z.data(), z.size());
  if (!ok) return std::nullopt;
  return key;
}

}  // namespace sdsim::skf
