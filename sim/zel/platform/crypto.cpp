/*
 * Turns the project's SM2, SM3 and SM4 routines into byte-vector helpers for the platform: random
 * bytes, hex text, SM2 encryption, decryption, signing and checking, SM4-CBC, PBKDF2-HMAC-SM3 and
 * a constant-time compare. No function keeps state between calls, and only load_or_create_key
 * touches a file. Bad input comes back as an empty vector or optional where callers check it, and
 * std::runtime_error is thrown where the platform cannot go on.
 */
#include "crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "skfcrypto/sm2.h"
#include "skfcrypto/sm3.h"
#include "skfcrypto/sm4.h"
#include "skfcrypto/util.h"

namespace zelp {

namespace sm2 = skfcrypto::sm2;

// A zero length returns an empty vector without asking the generator; a generator failure throws
// instead of handing back unfilled bytes.
Bytes random(std::size_t n) {
  Bytes b(n);
  if (n && !skfcrypto::random_bytes(b.data(), n)) throw std::runtime_error("no random bytes");
  return b;
}

// Upper-case digits, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Either case is accepted and each digit shifts into byte i/2, so "0aFF" gives {0x0A, 0xFF}; "abc"
// (odd length) or "zz" gives nullopt.
std::optional<Bytes> unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  Bytes b(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    b[i / 2] = static_cast<std::uint8_t>(b[i / 2] << 4 | v);
  }
  return b;
}

// The point is checked before any encryption. A fresh random k is drawn for each try and wiped
// after it; up to 16 tries are made while encrypt reports neither success nor a bad key.
Bytes sm2_wrap(const Bytes& pub, const Bytes& plain) {
  if (pub.size() != 64 || !sm2::public_key_valid(pub.data())) return {};
  Bytes out(sm2::kCipherOverhead + plain.size());
  for (int attempt = 0; attempt < 16; attempt++) {
    Bytes k = random(32);
    auto st = sm2::encrypt(pub.data(), k.data(), plain.data(), plain.size(), out.data());
    skfcrypto::secure_wipe(k.data(), k.size());
    if (st == sm2::CryptStatus::kOk) return out;
    if (st == sm2::CryptStatus::kBadKey) return {};
  }
  return {};
}

std::optional<Bytes> sm2_unwrap(const std::array<std::uint8_t, 32>& priv, const Bytes& cipher) {
  // A cipher text no longer than the overhead (so with no C2 bytes) or longer than 4096 bytes is
  // refused before any decryption.
  if (cipher.size() <= sm2::kCipherOverhead || cipher.size() > 4096) return std::nullopt;
  Bytes out(cipher.size() - sm2::kCipherOverhead);
  if (sm2::decrypt(priv.data(), cipher.data(), cipher.size(), out.data()) != sm2::CryptStatus::kOk)
    return std::nullopt;
  return out;
}

bool sm2_verify(const Bytes& pub, const Bytes& msg, const Bytes& sig) {
  // The SM2 default 16-byte user ID goes into Z; the literal's trailing NUL is not passed, since
  // the length given is 16.
  static const std::uint8_t id[] = "1234567812345678";
  if (pub.size() != 64 || sig.size() != 64 || !sm2::public_key_valid(pub.data())) return false;
  std::uint8_t e[32];
  if (!sm2::compute_e(id, 16, pub.data(), msg.data(), msg.size(), e)) return false;
  return sm2::verify_digest(e, sig.data(), pub.data());
}

// Any failure throws, so a caller never gets a short or unfilled signature.
Bytes sm2_sign(const std::array<std::uint8_t, 32>& d, const Bytes& pub, const Bytes& msg) {
  static const std::uint8_t id[] = "1234567812345678";
  std::uint8_t e[32];
  Bytes sig(64);
  if (pub.size() != 64 || !sm2::compute_e(id, 16, pub.data(), msg.data(), msg.size(), e) ||
      !sm2::sign_digest_random(e, d.data(), sig.data()))
    throw std::runtime_error("cannot sign");
  return sig;
}

Bytes sm4_cbc(const Bytes& key, const Bytes& data, bool encrypt) {
  // Every call starts from a zero IV, so equal plain texts under one key give equal cipher texts;
  // 32 bytes make two blocks, while 20 bytes throw.
  if (key.size() != 16 || data.size() % 16) throw std::runtime_error("sm4_cbc: bad lengths");
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(key.data(), rk);
  // Decryption uses the same block function with the round keys in reverse order.
  if (!encrypt) skfcrypto::sm4_reverse_round_keys(rk);
  Bytes out(data.size());
  std::uint8_t iv[16] = {0}, blk[16];
  for (std::size_t off = 0; off < data.size(); off += 16) {
    if (encrypt) {
      for (int i = 0; i < 16; i++) blk[i] = data[off + i] ^ iv[i];
      skfcrypto::sm4_ecb(rk, blk, &out[off], 1);
      std::memcpy(iv, &out[off], 16);
    } else {
      skfcrypto::sm4_ecb(rk, &data[off], blk, 1);
      for (int i = 0; i < 16; i++) out[off + i] = blk[i] ^ iv[i];
      // When decrypting, the next IV is the cipher block just read, not the block just produced.
      std::memcpy(iv, &data[off], 16);
    }
  }
  skfcrypto::secure_wipe(rk, sizeof rk);
  return out;
}

// An existing file must yield 32 bytes. A new key is drawn until reduce_once_mod_n leaves it
// unchanged and a public key derives from it; it is then written to path.new, synced and renamed,
// so path never holds a partly written key.
PlatformKey load_or_create_key(const std::string& path) {
  PlatformKey k;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, k.priv.data(), 32);
    close(fd);
    if (n != 32) throw std::runtime_error("platform key file is damaged: " + path);
  } else {
    for (;;) {
      Bytes r = random(32);
      std::memcpy(k.priv.data(), r.data(), 32);
      std::uint8_t red[32];
      sm2::reduce_once_mod_n(k.priv.data(), red);
      if (std::memcmp(red, k.priv.data(), 32) == 0) {
        k.pub.resize(64);
        if (sm2::derive_public(k.priv.data(), k.pub.data())) break;
      }
    }
    std::string tmp = path + ".new";
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, k.priv.data(), 32) != 32 || fsync(fd) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("cannot write platform key: " + path);
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot store platform key");
  }
  // The public key is derived again in both branches, so a loaded file holding an unusable scalar
  // throws here.
  k.pub.resize(64);
  if (!sm2::derive_public(k.priv.data(), k.pub.data())) throw std::runtime_error("platform key is invalid");
  return k;
}

// Only block 1 is computed (block index 00 00 00 01) because the output is one 32-byte SM3 length;
// with iterations 2 the result is U1 xor HMAC(password, U1).
Bytes pbkdf2_sm3(const std::string& password, const Bytes& salt, unsigned iterations) {
  Bytes u(32), t(32);
  skfcrypto::HmacSm3 h(password.data(), password.size());
  h.update(salt.data(), salt.size());
  const std::uint8_t one[4] = {0, 0, 0, 1};
  h.update(one, 4);
  h.finish(u.data());
  t = u;
  for (unsigned i = 1; i < iterations; i++) {
    std::uint8_t next[32];
    skfcrypto::hmac_sm3(password.data(), password.size(), u.data(), u.size(), next);
    std::memcpy(u.data(), next, 32);
    for (int j = 0; j < 32; j++) t[j] ^= u[j];
  }
  return t;
}

Bytes sm3(const std::string& s) {
  Bytes out(32);
  skfcrypto::sm3(s.data(), s.size(), out.data());
  return out;
}

bool same(const Bytes& a, const Bytes& b) {
  // Different lengths return false at once; only equal lengths reach the constant-time compare.
  return a.size() == b.size() && skfcrypto::ct_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelp
