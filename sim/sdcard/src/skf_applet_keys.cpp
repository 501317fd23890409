// The SKF applet's containers, key pairs, certificates, session keys,
// block cipher, hashes, MACs and operations with keys given by the host.
#include "skf_applet_impl.h"
#include "skf_agreement.h"
#include "skf_rsa.h"

namespace sdsim::skf {

namespace {

// 04 || C1 || C3 || C2 from the fields of a command.
Bytes sm2_cipher(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y, std::span<const std::uint8_t> c3,
                 std::span<const std::uint8_t> c2) {
  // Room for the whole cipher text first: GCC 12 at -O3 warns falsely about
  // appending to a vector whose first allocation held one byte.
  Bytes c;
  // Sizes the buffer once for the whole cipher text before any byte is appended.
  c.reserve(1 + x.size() + y.size() + c3.size() + c2.size());
  // 04 marks the uncompressed C1 point, followed by its X and Y.
  c.push_back(0x04);
  put(c, x);
  put(c, y);
  put(c, c3);
  put(c, c2);
  return c;
}

// The answer layout of an SM2 cipher text: 4 bytes, C1, C3, C2 length, C2.
Bytes sm2_answer(const Bytes& cipher) {
  // Drops the leading 04, then copies 96 bytes of C1 and C3 and writes C2's length before C2. A
  // 16-byte message gives a 113-byte cipher (97 + 16) and a 120-byte answer (4 + 96 + 4 + 16).
  Bytes out;
  out.reserve(8 + cipher.size());
  put32(out, 256);
  out.insert(out.end(), cipher.begin() + 1, cipher.begin() + 97);
  put32(out, std::uint32_t(cipher.size() - 97));
  out.insert(out.end(), cipher.begin() + 97, cipher.end());
  return out;
}

// Tries up to 8 random k values; a bad key or bad length stops at once, while other failures draw
// a new k.
std::optional<Bytes> sm2_encrypt(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> msg) {
  Bytes out(msg.size() + sm2::kCipherOverhead);
  for (int i = 0; i < 8; ++i) {
    std::uint8_t k[32];
    if (!skfcrypto::random_bytes(k, sizeof k)) return std::nullopt;
    auto st = sm2::encrypt(pub.data(), k, msg.data(), msg.size(), out.data());
    skfcrypto::secure_wipe(k, sizeof k);
    if (st == sm2::CryptStatus::kOk) return out;
    if (st == sm2::CryptStatus::kBadKey || st == sm2::CryptStatus::kBadLength) return std::nullopt;
  }
  return std::nullopt;
}

// The key that opens what the host wrapped for a container: its encryption
// key pair when it has one, else its signing pair.
const EccPair* unwrap_key(const Container& c) {
  if (c.enc.present) return &c.enc;
  if (c.sign.present) return &c.sign;
  return nullptr;
}

// Bit length then X and Y, written into an answer sized up front (growing
// an empty vector field by field makes GCC 12 at -O3 warn falsely).
Bytes with_pub(const std::array<std::uint8_t, 64>& pub) {
  // The first four bytes are 00 00 01 00 (256, big-endian), then the 64 bytes of X and Y, for 68
  // bytes in all.
  Bytes out(4 + pub.size());
  out[2] = 256 >> 8;
  std::copy(pub.begin(), pub.end(), out.begin() + 4);
  return out;
}

}  // namespace

AppletStep SkfApplet::Impl::container_cmd(Session& s, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                          std::span<const std::uint8_t> data) {
  Fields f(data);
  // The data opens with the application id; wrong length is reported before a missing application.
  Application* a = card.app(f.u16());
  if (f.bad()) return sw(0x6700);
  if (!a) return sw(0x6A88);
  const bool user = allowed(s, a->id, kUser);
  // Commands that name the container by its name.
  if (ins == 0x40 || ins == 0x42 || ins == 0x48 || ins == 0x4A) {
    // The name is every byte after the 2-byte id, with no NUL cut; data.size() - 2 cannot
    // underflow because the id read succeeded.
    const std::string name(reinterpret_cast<const char*>(f.rest().data()), data.size() - 2);
    Container* c = a->container(name);
    switch (ins) {
      case 0x40: {
        if (!user) return sw(0x6982);
        if (name.empty() || name.size() > 64) return sw(0x6A86);
        if (c) return sw(0x6A92);
        if (a->containers.size() >= kMaxContainers) return sw(0x6A84);
        Container n;
        // Ids come from the application's own counter, not from the container's place in the list.
        n.id = a->next_container++;
        n.name = name;
        a->containers.push_back(std::move(n));
        // The session records this container as the last one made in the application.
        s.last_created[a->id] = a->containers.back().id;
        return saved(sw(0x9000));
      }
      case 0x42: {
        if (!c) return sw(0x6A91);
        Bytes out;
        put16(out, c->id);
        return ok(std::move(out));
      }
      case 0x48: {
        if (!user) return sw(0x6982);
        if (!c) return sw(0x6A91);
        // c points into the containers vector, so its distance from data() is the index to erase.
        a->containers.erase(a->containers.begin() + (c - a->containers.data()));
        return saved(sw(0x9000));
      }
      default:
        if (!c) return sw(0x6A91);
        // The container's type byte; the commands below set it to 1 for an RSA pair and to 2 for
        // an SM2 pair.
        return ok(Bytes{c->type});
    }
  }
  if (ins == 0x46) {
    Bytes all;
    // Each name ends with a NUL, and a non-empty list gets one more: names "a" and "bc" give 61 00
    // 62 63 00 00.
    for (auto& c : a->containers) put(all, std::span(reinterpret_cast<const std::uint8_t*>(c.name.c_str()), c.name.size() + 1));
    if (!all.empty()) all.push_back(0);
    return list(s, all);
  }
  // The remaining commands name the container by its 2-byte id, which follows the application id.
  const std::uint16_t cid = f.u16();
  if (f.bad()) return sw(0x6700);
  Container* c = container(s, a, cid);
  if (!c) return sw(0x6A91);
  switch (ins) {
    case 0x44:
      // Opening only checks that the container exists.
      return sw(0x9000);
    case 0x4E: {  // certificate export, in pieces while 6A 9E
      const std::uint8_t flag = p1 ? 1 : 0;
      auto& out = s.cert_out;
      // A new export starts when none is under way or when the application, container or flag
      // differs; repeating the same request sends the next piece.
      if (!out || out->app != a->id || out->cont != c->id || out->flag != flag) {
        if (c->cert[flag].empty()) { out.reset(); return sw(0x6A96); }
        Bytes all;
        put32(all, std::uint32_t(c->cert[flag].size()));
        put(all, c->cert[flag]);
        out = Session::CertOut{a->id, c->id, flag, std::move(all)};
      }
      const std::size_t n = std::min(kCertPiece, out->rest.size());
      Bytes piece(out->rest.begin(), out->rest.begin() + std::ptrdiff_t(n));
      out->rest.erase(out->rest.begin(), out->rest.begin() + std::ptrdiff_t(n));
      if (out->rest.empty()) {
        out.reset();
        return ok(std::move(piece));
      }
      // Any piece but the last ends in 6A 9E instead of 90 00.
      piece.push_back(0x6A);
      piece.push_back(0x9E);
      return AppletStep::answer(std::move(piece));
    }
    case 0x70: {  // SM2 signing key pair
      // The bit length must be 256; it is checked before the caller's rights.
      if (f.u32() != 256 || f.bad()) return sw(0x6A86);
      if (!user) return sw(0x6982);
      EccPair k;
      // 6F 00 when random_scalar finds no usable scalar.
      if (!random_scalar(k.d.data(), k.pub.data())) return sw(0x6F00);
      k.present = true;
      c->sign = k;
      c->type = 2;
      return saved(ok(Bytes(k.pub.begin(), k.pub.end())));
    }
    case 0x72: {  // enveloped key pair
      // Layout: version 00 02 02 00, symmetric algorithm, one skipped word, C1 X, C1 Y, C3, C2
      // with its length, one more skipped word, the 64-byte public key, then the private key with
      // its length, which must be 32.
      if (f.u32() != 0x00020200) return sw(0x6A86);
      const std::uint32_t sym = f.u32();
      f.u32();
      auto x = f.take(32), y = f.take(32), c3 = f.take(32);
      auto c2 = f.take(f.u32());
      f.u32();
      auto pub = f.take(64);
      const std::uint32_t plen = f.u32();
      auto enc_d = f.take(32);
      if (f.bad() || plen != 32) return sw(0x6700);
      if (!user) return sw(0x6982);
      // C2 must be exactly 16 bytes, since its plain text is the SM4 key.
      if (sym != kSm4Ecb || c2.size() != 16) return sw(0x6A86);
      const EccPair* wrap = unwrap_key(*c);
      if (!wrap) return sw(0x6A94);
      Bytes cipher = sm2_cipher(x, y, c3, c2);
      std::uint8_t sym_key[16];
      // The wrapped SM4 key is opened with the container's existing pair: the encryption pair if
      // present, else the signing pair.
      if (sm2::decrypt(wrap->d.data(), cipher.data(), cipher.size(), sym_key) != sm2::CryptStatus::kOk)
        return sw(0x6985);
      EccPair k;
      // Two ECB blocks decrypt the 32-byte private key.
      sm4_ecb(sym_key, enc_d.data(), k.d.data(), 32, true);
      skfcrypto::secure_wipe(sym_key, sizeof sym_key);
      std::uint8_t derived[64];
      // The key is accepted only if its derived public key matches the one sent; otherwise the
      // scalar is wiped and 69 85 is returned.
      if (!sm2::derive_public(k.d.data(), derived) || !std::equal(derived, derived + 64, pub.begin())) {
        skfcrypto::secure_wipe(k.d.data(), 32);
        return sw(0x6985);
      }
      std::copy(pub.begin(), pub.end(), k.pub.begin());
      k.present = true;
      c->enc = k;
      c->type = 2;
      return saved(sw(0x9000));
    }
    case 0x74: {  // sign a 32-byte digest
      // Everything after the container id is the digest, which must be exactly 32 bytes.
      auto e = f.rest();
      if (e.size() != 32) return sw(0x6700);
      if (!user) return sw(0x6982);
      if (!c->sign.present) return sw(0x6A94);
      std::uint8_t sig[64];
      if (!sm2::sign_digest_random(e.data(), c->sign.d.data(), sig)) return sw(0x6581);
      Bytes out;
      put32(out, 256);
      put(out, std::span<const std::uint8_t>(sig, 64));
      return ok(std::move(out));
    }
    case 0x88: {
      // P1 00 selects the signing key, any other value the encryption key; this read needs no
      // verified PIN.
      const EccPair& k = p1 == 0 ? c->sign : c->enc;
      if (!k.present) return sw(0x6A94);
      return ok(with_pub(k.pub));
    }
    case 0x78: {  // new session key, exported under the host's SM2 key
      // Data: a skipped word, the host's 64-byte public key, then the algorithm id stored with the
      // new key. The answer is the SM2 layout followed by the 2-byte handle.
      f.u32();
      auto pub = f.take(64);
      const std::uint32_t alg = f.u32();
      if (f.bad()) return sw(0x6700);
      if (!user) return sw(0x6982);
      std::uint8_t key[16];
      if (!skfcrypto::random_bytes(key, sizeof key)) return sw(0x6581);
      auto cipher = sm2_encrypt(pub, std::span<const std::uint8_t>(key, 16));
      // Every encryption failure, including a bad host key, is answered 6A 86.
      if (!cipher) { skfcrypto::secure_wipe(key, 16); return sw(0x6A86); }
      Bytes out = sm2_answer(*cipher);
      put16(out, new_key(alg, std::span<const std::uint8_t>(key, 16)));
      skfcrypto::secure_wipe(key, 16);
      return ok(std::move(out));
    }
    case 0xA0:
    case 0xF0: {  // session key import, under the container's key or an existing session key
      std::optional<std::uint16_t> org;
      if (ins == 0xF0) org = f.u16();
      const std::uint32_t alg = f.u32();
      // The length is read on every path but used only by the RSA and plain-bytes paths.
      const std::uint32_t wrapped_len = f.u32();
      Bytes key;
      // For an SM2 container, C2 of 1 to 64 bytes is decrypted. With 0xF0, this result is then
      // also SM4-decrypted under the session key org below.
      if (c->type == 2) {
        f.u32();
        auto x = f.take(32), y = f.take(32), c3 = f.take(32);
        auto c2 = f.take(f.u32());
        if (f.bad() || c2.empty() || c2.size() > 64) return sw(0x6700);
        if (!user) return sw(0x6982);
        const EccPair* wrap = unwrap_key(*c);
        if (!wrap) return sw(0x6A94);
        Bytes cipher = sm2_cipher(x, y, c3, c2);
        key.resize(c2.size());
        if (sm2::decrypt(wrap->d.data(), cipher.data(), cipher.size(), key.data()) != sm2::CryptStatus::kOk)
          return sw(0x6985);
      } else if (c->type == 1 && !org) {
        auto w = f.take(wrapped_len);
        if (f.bad()) return sw(0x6700);
        if (!user) return sw(0x6982);
        auto plain = rsa_decrypt(c->rsa_der, w);
        if (!plain) return sw(0x6985);
        key = std::move(*plain);
      } else {
        auto w = f.take(wrapped_len);
        if (f.bad()) return sw(0x6700);
        // Bytes taken as they are: with 0xF0 they are then decrypted under the existing session
        // key; with 0xA0 they become the key directly.
        key.assign(w.begin(), w.end());
      }
      if (org) {
        auto it = keys.find(*org);
        if (it == keys.end()) return sw(0x6A95);
        if (key.size() != 16) return sw(0x6700);
        Bytes plain(16);
        // One ECB block decrypted under the existing session key, whatever algorithm that key was
        // created with.
        sm4_ecb(it->second.key.data(), key.data(), plain.data(), 16, true);
        skfcrypto::secure_wipe(key.data(), key.size());
        key = std::move(plain);
      }
      // Whichever path produced the key, it must end up exactly 16 bytes.
      if (key.size() != 16) { skfcrypto::secure_wipe(key.data(), key.size()); return sw(0x6700); }
      Bytes out;
      put16(out, new_key(alg, key));
      skfcrypto::secure_wipe(key.data(), key.size());
      return ok(std::move(out));
    }
    case 0x54: {  // RSA key pair
      const std::uint16_t bits = f.u16();
      if (f.bad()) return sw(0x6700);
      if (!user) return sw(0x6982);
      // 512 to 2048 bits, in whole bytes.
      if (bits < 512 || bits > 2048 || bits % 8) return sw(0x6A86);
      auto der = rsa_generate(bits);
      // The public part comes from the generated key; failure at either step answers 65 81.
      auto pub = der ? rsa_public(*der, bits) : std::nullopt;
      if (!pub) return sw(0x6581);
      c->rsa_der = std::move(*der);
      c->type = 1;
      // Answer: the modulus followed by the exponent, with no length fields.
      Bytes out = pub->modulus;
      put(out, pub->exponent);
      return saved(ok(std::move(out)));
    }
    case 0x56: {  // plain RSA key pair: 01, 00 01 00 00, 00 00 02 00, the private-key blob
      // The leading 01 and the two words shown in the comment above are skipped unchecked.
      f.take(1);
      f.u32();
      f.u32();
      // The blob as the host keeps it: AlgID and BitLen in its own (little-
      // endian) order, then its fields, each number in the first BitLen/8
      // (or BitLen/16) bytes of its field.
      f.u32();
      auto b = f.take(4);
      // BitLen is little-endian: 00 08 00 00 gives 2048.
      const std::uint32_t bits = f.bad() ? 0 : std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                                   std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
      auto modulus = f.take(256), e = f.take(4), d = f.take(256);
      // Fields have fixed sizes; only the first bits/8 or bits/16 bytes of each are used. At 1024
      // bits: 128 bytes of the modulus and d, 64 of each prime part.
      auto p = f.take(128), q = f.take(128), dp = f.take(128), dq = f.take(128), qinv = f.take(128);
      if (f.bad()) return sw(0x6700);
      if (!user) return sw(0x6982);
      // A multiple of 16 keeps the half-length fields whole.
      if (bits < 512 || bits > 2048 || bits % 16) return sw(0x6A86);
      const std::size_t n = bits / 8, h = bits / 16;
      auto der = rsa_from_parts({modulus.first(n), e, d.first(n), p.first(h), q.first(h), dp.first(h), dq.first(h),
                                 qinv.first(h)});
      if (!der) return sw(0x6A85);
      c->rsa_der = std::move(*der);
      c->type = 1;
      return saved(sw(0x9000));
    }
    case 0x58: {  // RSA signature: 01 01 data as given, 02 02 a SHA-1 hash
      auto d = f.rest();
      if (!user) return sw(0x6982);
      if (c->type != 1 || c->rsa_der.empty()) return sw(0x6A94);
      // P1 must equal P2 and be 1 or 2. With 2 the data must be a 20-byte hash; with 1 it may be
      // at most 113 bytes.
      if ((p1 == 2 && d.size() != 20) || (p1 == 1 && d.size() > 113) || (p1 != 1 && p1 != 2) || p1 != p2)
        return sw(0x6A86);
      auto sig = rsa_sign(c->rsa_der, d, p1 == 2);
      if (!sig) return sw(0x6581);
      return ok(std::move(*sig));
    }
    case 0x5A: {  // new session key, exported under the host's RSA key
      // Data: algorithm id, bit length, modulus of bits/8 bytes, 4-byte exponent. The answer puts
      // the handle before the wrapped key, the reverse of 0x78.
      const std::uint32_t alg = f.u32();
      const std::uint32_t bits = f.u32();
      RsaPublic pub;
      auto m = f.take(bits / 8);
      auto e = f.take(4);
      // Bits are checked only after the reads; a zero length reads an empty modulus before being
      // refused.
      if (f.bad() || bits == 0 || bits % 8) return sw(0x6700);
      if (!user) return sw(0x6982);
      pub.modulus.assign(m.begin(), m.end());
      pub.exponent.assign(e.begin(), e.end());
      std::uint8_t key[16];
      if (!skfcrypto::random_bytes(key, sizeof key)) return sw(0x6581);
      auto wrapped = rsa_encrypt(pub, std::span<const std::uint8_t>(key, 16));
      if (!wrapped) { skfcrypto::secure_wipe(key, 16); return sw(0x6A86); }
      Bytes out;
      put16(out, new_key(alg, std::span<const std::uint8_t>(key, 16)));
      skfcrypto::secure_wipe(key, 16);
      put(out, *wrapped);
      return ok(std::move(out));
    }
    case 0x82:    // agreement, initiator: a temporary key pair
    case 0x84: {  // agreement, responder: temporary key pair and the key
      const std::uint32_t alg = f.u32();
      Point peer{}, peerTemp{};
      Bytes sponsorId;
      // The responder first reads the initiator's public key, its temporary public key and its ID,
      // each after a length or bit-length word.
      if (ins == 0x84) {
        f.u32();
        auto p = f.take(64);
        f.u32();
        auto r = f.take(64);
        auto sid = f.take(f.u32());
        if (f.bad()) return sw(0x6700);
        std::copy(p.begin(), p.end(), peer.begin());
        std::copy(r.begin(), r.end(), peerTemp.begin());
        sponsorId.assign(sid.begin(), sid.end());
      }
      auto id = f.take(f.u32());
      if (f.bad()) return sw(0x6700);
      if (!user) return sw(0x6982);
      const EccPair* own = unwrap_key(*c);
      if (!own) return sw(0x6A94);
      Agreement ag;
      ag.alg = alg;
      ag.app = a->id;
      ag.cont = c->id;
      ag.id.assign(id.begin(), id.end());
      if (!random_scalar(ag.temp_d.data(), ag.temp_pub.data())) return sw(0x6581);
      Bytes out = with_pub(ag.temp_pub);
      // Two zero bytes between the temporary public key and the handle.
      put16(out, 0);
      if (ins == 0x82) {
        // The initiator gets an agreement handle, counted and wrapped like key handles; the
        // responder gets a session-key handle.
        const std::uint16_t handle = next_agreement++;
        if (next_agreement == 0) next_agreement = 1;
        agreements[handle] = ag;
        put16(out, handle);
        return ok(std::move(out));
      }
      std::uint8_t za[32], zb[32];
      // ZA is taken from the initiator's ID and key, ZB from the responder's own ID and key.
      if (!sm2::compute_z(sponsorId.data(), sponsorId.size(), peer.data(), za) ||
          !sm2::compute_z(id.data(), id.size(), own->pub.data(), zb))
        return sw(0x6A86);
      auto key = sm2_agree(own->d, ag.temp_d, ag.temp_pub, peer, peerTemp, za, zb);
      skfcrypto::secure_wipe(ag.temp_d.data(), 32);
      if (!key) return sw(0x6A86);
      put16(out, new_key(alg, *key));
      skfcrypto::secure_wipe(key->data(), key->size());
      return ok(std::move(out));
    }
    case 0x86: {  // agreement, initiator: the key from the responder's data
      f.u16();
      // After a skipped 2-byte field comes the agreement handle. The agreement is removed as soon
      // as it is found, so a failure after this point uses it up.
      auto it = agreements.find(f.u16());
      f.u32();
      auto p = f.take(64);
      f.u32();
      auto r = f.take(64);
      auto id = f.take(f.u32());
      if (f.bad()) return sw(0x6700);
      if (it == agreements.end()) return sw(0x6A95);
      Agreement ag = it->second;
      agreements.erase(it);
      // Rights and key are taken from the application and container stored at 0x82, not from the
      // ones this command names.
      Application* owner = card.app(ag.app);
      Container* oc = owner ? owner->container(ag.cont) : nullptr;
      const EccPair* own = oc ? unwrap_key(*oc) : nullptr;
      if (!own) return sw(0x6A94);
      if (!allowed(s, ag.app, kUser)) return sw(0x6982);
      Point peer{}, peerTemp{};
      std::copy(p.begin(), p.end(), peer.begin());
      std::copy(r.begin(), r.end(), peerTemp.begin());
      std::uint8_t za[32], zb[32];
      // The mirror of the responder's side: ZA from the stored own ID and own key, ZB from the
      // responder's ID and key.
      if (!sm2::compute_z(ag.id.data(), ag.id.size(), own->pub.data(), za) ||
          !sm2::compute_z(id.data(), id.size(), peer.data(), zb))
        return sw(0x6A86);
      auto key = sm2_agree(own->d, ag.temp_d, ag.temp_pub, peer, peerTemp, za, zb);
      skfcrypto::secure_wipe(ag.temp_d.data(), 32);
      if (!key) return sw(0x6A86);
      Bytes out;
      put16(out, new_key(ag.alg, *key));
      skfcrypto::secure_wipe(key->data(), key->size());
      return ok(std::move(out));
    }
    default:
      (void)p2;
      return sw(0x6D00);
  }
}

AppletStep SkfApplet::Impl::import_cert_piece(Session& s, std::uint8_t p1, std::span<const std::uint8_t> data) {
  // First piece: application, container, flag byte, 4-byte total, then the first part. The flag is
  // data[4] when that byte exists.
  if (p1 == 0x00) {
    Fields f(data);
    Application* a = card.app(f.u16());
    const std::uint16_t cid = f.u16();
    const std::uint8_t flag = f.take(1).empty() ? 0 : data[4];
    const std::uint32_t total = f.u32();
    auto part = f.rest();
    if (f.bad()) return sw(0x6700);
    // Any earlier import is dropped once the first piece parses, even if the checks below then
    // refuse it.
    s.cert_in.reset();
    if (!a) return sw(0x6A88);
    Container* c = container(s, a, cid);
    if (!c) return sw(0x6A91);
    if (!allowed(s, a->id, kUser)) return sw(0x6982);
    // The total must be 1 to 2044 bytes, and the first part cannot exceed it.
    if (total == 0 || total > 2044 || part.size() > total) return sw(0x6700);
    s.cert_in = Session::CertIn{a->id, c->id, std::uint8_t(flag ? 1 : 0), total, Bytes(part.begin(), part.end())};
  } else if (p1 == 0x01 || p1 == 0x80) {
    if (!s.cert_in) return sw(0x6985);
    // P1 01 continues and 80 ends; a piece that would pass the total drops the import.
    if (data.size() > s.cert_in->total - s.cert_in->got.size()) { s.cert_in.reset(); return sw(0x6700); }
    s.cert_in->got.insert(s.cert_in->got.end(), data.begin(), data.end());
  } else {
    return sw(0x6A86);
  }
  auto& in = *s.cert_in;
  // Incomplete: with 80 the import is dropped and 67 00 returned, otherwise 90 00 waits for more.
  // E.g. total 600 arrives as 240 (P1 00), 240 (01), 120 (80), and the last piece stores it.
  if (in.got.size() < in.total) return p1 == 0x80 ? (s.cert_in.reset(), sw(0x6700)) : sw(0x9000);
  Application* a = card.app(in.app);
  // The container is looked up again by its stored ids, since it may have been deleted between
  // pieces.
  Container* c = a ? a->container(in.cont) : nullptr;
  if (!c) { s.cert_in.reset(); return sw(0x6A91); }
  c->cert[in.flag] = std::move(in.got);
  s.cert_in.reset();
  return saved(sw(0x9000));
}

AppletStep SkfApplet::Impl::key_cmd(Session& s, std::uint8_t ins, std::span<const std::uint8_t> data) {
  Fields f(data);
  // Application and container must exist, but no verified PIN is needed for any of these commands.
  Application* a = card.app(f.u16());
  const std::uint16_t cid = f.u16();
  if (f.bad()) return sw(0x6700);
  if (!a) return sw(0x6A88);
  if (!container(s, a, cid)) return sw(0x6A91);
  if (ins == 0xA2) {
    const std::uint32_t alg = f.u32();
    // A2 imports a plain key: algorithm id, 2-byte length, then exactly 16 bytes.
    auto value = f.take(f.u16());
    if (f.bad() || value.size() != 16) return sw(0x6700);
    Bytes out;
    put16(out, new_key(alg, value));
    return ok(std::move(out));
  }
  auto it = keys.find(f.u16());
  if (f.bad()) return sw(0x6700);
  if (it == keys.end()) return sw(0x6A95);
  SessionKey& k = it->second;
  // Starts of an operation: A4 encryption (with its algorithm), AC
  // decryption (the key's algorithm), BC MAC.
  if (ins == 0xA4 || ins == 0xAC || ins == 0xBC) {
    // AC uses the key's own algorithm and reads no algorithm field. All three starts then read an
    // IV with a 2-byte length and 8 more bytes, which are skipped but must be present.
    const std::uint32_t alg = ins == 0xAC ? k.alg : f.u32();
    auto iv = f.take(f.u16());
    f.take(8);
    if (f.bad()) return sw(0x6700);
    const bool cbc = ins == 0xBC || alg == kSm4Cbc;
    if (alg != kSm4Ecb && alg != kSm4Cbc && !(ins == 0xBC)) return sw(0x6A86);
    // CBC needs a 16-byte IV; ECB's IV is ignored and the chaining value is zeroed.
    if (cbc && iv.size() != 16) return sw(0x6700);
    k.op = ins == 0xA4 ? 1 : ins == 0xAC ? 2 : 3;
    k.op_alg = ins == 0xBC ? kSm4Cbc : alg;
    k.iv.fill(0);
    if (cbc) std::copy(iv.begin(), iv.end(), k.iv.begin());
    k.pending.clear();
    return sw(0x9000);
  }
  // A6 to AA encrypt and AE to B2 decrypt; any other code is treated as MAC. The single and final
  // codes are listed below, and the codes between are updates.
  const int op = (ins >= 0xA6 && ins <= 0xAA) ? 1 : (ins >= 0xAE && ins <= 0xB2) ? 2 : 3;
  if (k.op != op) return sw(0x6985);
  auto in = f.rest();
  const bool final = ins == 0xAA || ins == 0xB2 || ins == 0xC2;
  const bool single = ins == 0xA6 || ins == 0xAE || ins == 0xBE;
  // A final step carries no data, so it only closes what is pending.
  if (final && !in.empty()) return sw(0x6700);
  Bytes buf = std::move(k.pending);
  buf.insert(buf.end(), in.begin(), in.end());
  // Pending bytes that do not fill a block at a single or final step end the operation with 67 00;
  // those bytes are discarded.
  if ((single || final) && buf.size() % 16 != 0) {
    k.op = 0;
    return sw(0x6700);
  }
  // Pending 5 bytes plus 30 new ones make 35: 32 are processed and 3 are kept for the next call.
  const std::size_t whole = buf.size() / 16 * 16;
  k.pending.assign(buf.begin() + std::ptrdiff_t(whole), buf.end());
  Bytes out(whole);
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(k.key.data(), rk);
  // Decryption in both ECB and CBC uses the reversed round keys.
  if (op == 2) skfcrypto::sm4_reverse_round_keys(rk);
  if (whole) {
    if (op == 3) {
      // For a MAC only the chaining value matters; the output blocks are thrown away.
      skfcrypto::sm4_cbc_encrypt(rk, k.iv.data(), buf.data(), out.data(), whole / 16);
    } else if (k.op_alg == kSm4Cbc) {
      if (op == 1) skfcrypto::sm4_cbc_encrypt(rk, k.iv.data(), buf.data(), out.data(), whole / 16);
      else skfcrypto::sm4_cbc_decrypt(rk, k.iv.data(), buf.data(), out.data(), whole / 16);
    } else {
      skfcrypto::sm4_ecb(rk, buf.data(), out.data(), whole / 16);
    }
  }
  skfcrypto::secure_wipe(rk, sizeof rk);
  if (op == 3) {
    // CBC-MAC: only the last chaining block leaves the card.
    if (ins == 0xC0) return sw(0x9000);
    k.op = 0;
    return ok(Bytes(k.iv.begin(), k.iv.end()));
  }
  if (single || final) k.op = 0;
  // A final step always has a zero-length output, since only an empty pending buffer gets past the
  // block check, so it answers 90 00 with no data.
  if (final) return sw(0x9000);
  return ok(std::move(out));
}

AppletStep SkfApplet::Impl::digest_cmd(Session& s, std::uint8_t ins, std::uint8_t p2,
                                       std::span<const std::uint8_t> data) {
  switch (ins) {
    case 0xB4: {
      // Init: P2 02 with no data starts SHA-1; P2 01 starts SM3. Any other P2, or P2 02 with data,
      // is answered 6A 86.
      if (p2 == 2 && data.empty()) {
        s.digest = 2;
        s.sha1.reset();
        return sw(0x9000);
      }
      if (p2 != 1) return sw(0x6A86);
      s.digest = 1;
      s.sm3.reset();
      if (data.empty()) return sw(0x9000);
      // SM3 with data first hashes Z, computed from the 64-byte public key and the ID that follow
      // a skipped word.
      Fields f(data);
      f.u32();
      auto pub = f.take(64);
      auto id = f.take(f.u32());
      // A failed init clears the selection, so later steps answer 69 85.
      if (f.bad()) { s.digest = 0; return sw(0x6700); }
      std::uint8_t z[32];
      if (!sm2::compute_z(id.data(), id.size(), pub.data(), z)) { s.digest = 0; return sw(0x6A86); }
      s.sm3.update(z, sizeof z);
      return sw(0x9000);
    }
    case 0xB6:
    case 0xB8:
    case 0xBA: {
      if (s.digest == 0) return sw(0x6985);
      if (s.digest == 1) s.sm3.update(data.data(), data.size());
      else s.sha1.update(data.data(), data.size());
      // B8 only adds data; B6 and BA add their data, then finish and end the hash.
      if (ins == 0xB8) return sw(0x9000);
      Bytes out(s.digest == 1 ? 32 : 20);
      if (s.digest == 1) s.sm3.finish(out.data());
      else s.sha1.finish(out.data());
      s.digest = 0;
      return ok(std::move(out));
    }
    default:
      return sw(0x6D00);
  }
}

AppletStep SkfApplet::Impl::ext_cmd(std::uint8_t ins, std::uint8_t p1, std::span<const std::uint8_t> data) {
  Fields f(data);
  switch (ins) {
    case 0x76: {  // SM2 verification of a digest
      // Data: a skipped word, the 64-byte public key, a digest with a 4-byte length that must be
      // 32, then a 64-byte signature.
      f.u32();
      auto pub = f.take(64);
      auto e = f.take(f.u32());
      auto sig = f.take(64);
      if (f.bad() || e.size() != 32) return sw(0x6700);
      // An invalid public key gives 6A 86; a failed verification gives 69 85.
      if (!sm2::public_key_valid(pub.data())) return sw(0x6A86);
      return sm2::verify_digest(e.data(), sig.data(), pub.data()) ? sw(0x9000) : sw(0x6985);
    }
    case 0x7A: {  // SM2 encryption with the host's public key
      f.u32();
      auto pub = f.take(64);
      auto msg = f.take(f.u32());
      if (f.bad() || msg.empty()) return sw(0x6700);
      auto cipher = sm2_encrypt(pub, msg);
      if (!cipher) return sw(0x6A86);
      return ok(sm2_answer(*cipher));
    }
    case 0x7C: {  // SM2 decryption with the host's private key
      // The host sends its 32-byte private key, then C1 X, C1 Y, C3 and C2 with its length. The
      // answer is a 4-byte length followed by the plain text.
      f.u32();
      auto d = f.take(32);
      auto x = f.take(32), y = f.take(32), c3 = f.take(32);
      auto c2 = f.take(f.u32());
      if (f.bad() || c2.empty()) return sw(0x6700);
      Bytes cipher = sm2_cipher(x, y, c3, c2);
      Bytes plain(c2.size());
      if (sm2::decrypt(d.data(), cipher.data(), cipher.size(), plain.data()) != sm2::CryptStatus::kOk)
        return sw(0x6985);
      Bytes out;
      put32(out, std::uint32_t(plain.size()));
      put(out, plain);
      skfcrypto::secure_wipe(plain.data(), plain.size());
      return ok(std::move(out));
    }
    case 0x5E: {  // RSA verification: 01 data as given, 02 a SHA-1 hash
      // Data: bit length, modulus of bits/8 bytes, 4-byte exponent, data with a 4-byte length,
      // signature with a 2-byte length. P1 02 marks the data as a SHA-1 hash; any other P1 passes
      // it as given.
      const std::uint32_t bits = f.u32();
      RsaPublic pub;
      auto m = f.take(bits / 8);
      auto e = f.take(4);
      auto d = f.take(f.u32());
      auto sig = f.take(f.u16());
      if (f.bad() || bits == 0 || bits % 8) return sw(0x6700);
      pub.modulus.assign(m.begin(), m.end());
      pub.exponent.assign(e.begin(), e.end());
      return rsa_verify(pub, d, p1 == 2, sig) ? sw(0x9000) : sw(0x6985);
    }
    default:
      return sw(0x6D00);
  }
}

}  // namespace sdsim::skf
