/*
 * Checks the SM3 hash, HMAC-SM3 and the SM3 key derivation in skfcrypto, plus the SM3 and SM3_CTX
 * names from vaultdisk_sm3.h, against fixed digests and OpenSSL's EVP_sm3. One-shot results are
 * compared with streamed ones fed in pieces of varying size, which exercises buffering across
 * block boundaries. sm3_select_impl switches the compression function used by later calls. Tests
 * that loop over implementations set it back to kAuto when they finish.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "skfcrypto/sm3.h"
#include "testutil.h"
#include "vaultdisk_sm3.h"

using ct::Bytes;
using ct::hex;
using ct::tohex;

namespace {

// EXPECT_EQ only records a failure, so the buffer is returned either way and the caller's
// comparison reports the mismatch.
Bytes ossl_sm3(const Bytes& m) {
  Bytes out(32);
  unsigned len = 0;
  EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sm3(), nullptr));
  return out;
}

Bytes ossl_hmac_sm3(const Bytes& k, const Bytes& m) {
  Bytes out(32);
  unsigned len = 0;
  // HMAC returns null on failure. The key length is cast to int because OpenSSL's HMAC takes it as
  // int.
  EXPECT_NE(nullptr, HMAC(EVP_sm3(), k.data(), static_cast<int>(k.size()), m.data(), m.size(), out.data(), &len));
  return out;
}

struct HashVector {
  std::string msg;
  std::string digest;
};

// The second message is exactly 64 bytes, one full block, so its padding needs a second block. The
// empty message hashes padding alone.
const HashVector kSm3Vectors[] = {
    {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
     "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
};

TEST(Sm3, PublishedDigests) {
  for (const auto& v : kSm3Vectors) {
    std::uint8_t d[32];
    skfcrypto::sm3(v.msg.data(), v.msg.size(), d);
    EXPECT_EQ(v.digest, tohex(d, 32)) << v.msg;
    // Byte-by-byte streaming must give the same result.
    skfcrypto::Sm3 h;
    for (char c : v.msg) h.update(&c, 1);
    h.finish(d);
    EXPECT_EQ(v.digest, tohex(d, 32)) << v.msg;
  }
}

TEST(Sm3, SecureDiskNamesMatchPublishedDigests) {
  for (const auto& v : kSm3Vectors) {
    unsigned char d[32];
    SM3(v.msg.data(), v.msg.size(), d);
    EXPECT_EQ(v.digest, tohex(d, 32));
    SM3_CTX c;
    SM3_Init(&c);
    // Despite its name, half is a third of the length. For "abc" that is 1 byte, and for the empty
    // message both updates are zero-length.
    std::size_t half = v.msg.size() / 3;
    SM3_Update(&c, v.msg.data(), half);
    SM3_Update(&c, v.msg.data() + half, v.msg.size() - half);
    SM3_Final(&c, d);
    EXPECT_EQ(v.digest, tohex(d, 32));
  }
}

// Random lengths around the block and padding boundaries, fed in random
// pieces, against OpenSSL.
TEST(Sm3, MatchesOpenSslOnRandomInputs) {
  ct::Gen g(0x5333);
  for (int i = 0; i < 2000; ++i) {
    // The first 200 lengths run 0 to 199 in order, crossing the 55/56-byte padding edge and the
    // 64- and 128-byte block edges; later lengths are random.
    std::size_t len = i < 200 ? static_cast<std::size_t>(i) : g.below(1500);
    Bytes m = g.bytes(len);
    Bytes want = ossl_sm3(m);
    std::uint8_t d[32];
    skfcrypto::Sm3 h;
    SM3_CTX c;
    SM3_Init(&c);
    std::size_t off = 0;
    while (off < len) {
      // Each piece is at least one byte, so the loop advances. Pieces are capped at 130, just over
      // two blocks, so one update can compress several blocks at once.
      std::size_t piece = 1 + g.below(len - off < 130 ? len - off : 130);
      h.update(m.data() + off, piece);
      SM3_Update(&c, m.data() + off, piece);
      off += piece;
    }
    h.finish(d);
    ASSERT_EQ(tohex(want), tohex(d, 32)) << "len " << len;
    SM3_Final(&c, d);
    ASSERT_EQ(tohex(want), tohex(d, 32)) << "len " << len;
  }
}

constexpr skfcrypto::Sm3Impl kSm3Impls[] = {skfcrypto::Sm3Impl::kPortable, skfcrypto::Sm3Impl::kBmi2,
                                            skfcrypto::Sm3Impl::kAvx2, skfcrypto::Sm3Impl::kAvx512};

// Every compression function (plain, BMI2, AVX2 and AVX-512 expansion)
// against OpenSSL: one-shot, and streamed in odd pieces so that updates
// compress runs of several blocks from varying offsets (the vector paths
// expand a block ahead and alternate two buffers, so runs of one, two and
// many blocks all matter).
TEST(Sm3, EveryCompressionFunctionMatchesOpenSsl) {
  for (auto impl : kSm3Impls) {
    // sm3_select_impl returns false when the CPU lacks that implementation, and the implementation
    // is then skipped.
    if (!skfcrypto::sm3_select_impl(impl)) continue;
    ct::Gen g(0x5334 + static_cast<int>(impl));
    for (int i = 0; i < 500; ++i) {
      // The first 20 messages are at least 3000 bytes long, which gives long runs of blocks.
      Bytes m = g.bytes(i < 20 ? 3000 + g.below(6000) : g.below(1100));
      Bytes want = ossl_sm3(m);
      std::uint8_t d[32];
      skfcrypto::sm3(m.data(), m.size(), d);
      ASSERT_EQ(tohex(want), tohex(d, 32)) << "impl " << static_cast<int>(impl) << " len " << m.size();
      skfcrypto::Sm3 h;
      for (std::size_t off = 0; off < m.size();) {
        std::size_t piece = 1 + g.below(m.size() - off < 300 ? m.size() - off : 300);
        h.update(m.data() + off, piece);
        off += piece;
      }
      h.finish(d);
      ASSERT_EQ(tohex(want), tohex(d, 32)) << "impl " << static_cast<int>(impl) << " streamed len " << m.size();
    }
  }
  // Restores automatic selection so that later tests don't inherit the last implementation.
  skfcrypto::sm3_select_impl(skfcrypto::Sm3Impl::kAuto);
}

// Messages that end on the last byte before an inaccessible page: no
// compression function may read past the data (the vector loads included).
TEST(Sm3, NoCompressionFunctionReadsPastTheMessage) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Two pages are mapped and the second is made inaccessible. Each message is placed to end
  // exactly at the boundary, so any read past its last byte faults.
  void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  auto* base = static_cast<std::uint8_t*>(mem);
  ASSERT_EQ(0, mprotect(base + page, page, PROT_NONE));
  ct::Gen g(0x9a6e);
  Bytes fill = g.bytes(page);
  std::memcpy(base, fill.data(), page);
  for (auto impl : kSm3Impls) {
    if (!skfcrypto::sm3_select_impl(impl)) continue;
    for (std::size_t len : {0u, 1u, 55u, 64u, 65u, 128u, 1000u, 4096u}) {
      // Skips lengths that would not fit before the guard page on systems with small pages.
      if (len > page) continue;
      const std::uint8_t* m = base + page - len;
      std::uint8_t d[32];
      skfcrypto::sm3(m, len, d);
      ASSERT_EQ(tohex(ossl_sm3(Bytes(m, m + len))), tohex(d, 32)) << "impl " << static_cast<int>(impl) << " len " << len;
      // For whole-block lengths, sm3_compress is also called directly on the raw blocks, starting
      // from the IV. Its state is compared with the portable implementation's.
      if (len % 64 == 0 && len > 0) {
        std::uint32_t st[8], want[8];
        std::memcpy(st, skfcrypto::kSm3Iv, sizeof st);
        std::memcpy(want, skfcrypto::kSm3Iv, sizeof want);
        skfcrypto::sm3_compress(st, m, len / 64);
        // The reference run switches to portable and then back, so the next length still tests
        // impl.
        skfcrypto::sm3_select_impl(skfcrypto::Sm3Impl::kPortable);
        skfcrypto::sm3_compress(want, m, len / 64);
        skfcrypto::sm3_select_impl(impl);
        ASSERT_EQ(0, std::memcmp(st, want, sizeof st)) << "impl " << static_cast<int>(impl) << " len " << len;
      }
    }
  }
  skfcrypto::sm3_select_impl(skfcrypto::Sm3Impl::kAuto);
  munmap(mem, 2 * page);
}

TEST(HmacSm3, PublishedValue) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  std::uint8_t mac[32];
  skfcrypto::hmac_sm3(key.data(), key.size(), "abc", 3, mac);
  EXPECT_EQ("83fd35b3ff6211428a38c070431ad42c23a86eaca25a5ea81a1ded4704a12c7c", tohex(mac, 32));
}

TEST(HmacSm3, MatchesOpenSslIncludingLongKeys) {
  ct::Gen g(0x4d41);
  for (int i = 0; i < 1000; ++i) {
    // Key lengths cover empty, exactly one block and longer-than-block keys.
    std::size_t klen = i < 140 ? static_cast<std::size_t>(i) : g.below(300);
    Bytes k = g.bytes(klen);
    Bytes m = g.bytes(g.below(400));
    std::uint8_t mac[32];
    skfcrypto::hmac_sm3(k.data(), k.size(), m.data(), m.size(), mac);
    ASSERT_EQ(tohex(ossl_hmac_sm3(k, m)), tohex(mac, 32)) << "klen " << klen;
  }
}

TEST(KdfSm3, PublishedValueAndPrefixProperty) {
  Bytes z = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes out(48);
  // 48 bytes takes one whole 32-byte digest and the first 16 bytes of a second.
  ASSERT_TRUE(skfcrypto::kdf_sm3(z.data(), z.size(), out.data(), out.size()));
  EXPECT_EQ("6040f41cbc28160d640c6ca97b69c9fe7d30e5641407af91deabbf2f7aa9045adc033d952a109c5c0b4d08029a37a462",
            tohex(out));
  // Independent construction: SM3(z || counter) blocks.
  ct::Gen g(7);
  for (std::size_t len : {1u, 31u, 32u, 33u, 64u, 100u, 257u}) {
    Bytes s = g.bytes(20 + len % 50);
    Bytes got(len);
    ASSERT_TRUE(skfcrypto::kdf_sm3(s.data(), s.size(), got.data(), len));
    Bytes want;
    // The counter starts at 1 and is appended as four big-endian bytes. The concatenation is cut
    // to len, and the lengths 31, 32 and 33 straddle a digest boundary.
    for (std::uint32_t ctr = 1; want.size() < len; ++ctr) {
      Bytes in = s;
      for (int b = 3; b >= 0; --b) in.push_back(static_cast<std::uint8_t>(ctr >> (8 * b)));
      Bytes d = ossl_sm3(in);
      want.insert(want.end(), d.begin(), d.end());
    }
    want.resize(len);
    EXPECT_EQ(tohex(want), tohex(got)) << len;
  }
}

}  // namespace
