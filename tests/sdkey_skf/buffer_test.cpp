// Output buffers of the cipher, digest and MAC calls: *pulLen is the capacity
// of the caller's buffer. A null buffer asks for the length, a short one is
// refused with the length it needs and nothing written, and a buffer of the
// exact length gets the data. The buffers end at an inaccessible page, so a
// single byte written past the capacity stops the test. Cipher updates take
// pieces of any size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "skf_helpers.h"

namespace skf_test {
namespace {

// A buffer of n bytes whose last byte is the last readable byte before an
// inaccessible page, filled with a marker byte.
class Guarded {
 public:
  Guarded() : page_(std::size_t(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<std::uint8_t*>(p);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect");
  }
  ~Guarded() { munmap(base_, 2 * page_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  BYTE* take(std::size_t n) {
    std::memset(base_, kMark, page_);
    return base_ + page_ - n;
  }
  // Whether the whole readable page still holds the marker.
  bool untouched() const {
    for (std::size_t i = 0; i < page_; ++i)
      if (base_[i] != kMark) return false;
    return true;
  }
  static constexpr std::uint8_t kMark = 0xA5;

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

class Buffers : public CardWithContainer {};

struct Op {
  const char* name;
  std::function<void()> begin;              // starts the operation
  std::function<ULONG(BYTE*, ULONG*)> out;  // the call under test
  Bytes expect;                             // its output
};

TEST_P(Buffers, NullShortAndExactBuffers) {
  const Bytes key = pattern(16, 0x3C), iv = pattern(16, 0x4D);
  HANDLE hKey = nullptr, hMac = nullptr, hHash = nullptr;
  ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev->h, const_cast<BYTE*>(key.data()), SGD_SM4_ECB, &hKey));
  BLOCKCIPHERPARAM param{};
  BLOCKCIPHERPARAM macParam{};
  std::memcpy(macParam.IV, iv.data(), 16);
  macParam.IVLen = 16;
  Bytes p32 = pattern(32, 1), p40 = pattern(40, 2), msg = pattern(50, 3);
  const Bytes c32 = sm4("SM4-ECB", true, key, {}, p32);
  const Bytes c40 = sm4("SM4-ECB", true, key, {}, Bytes(p40.begin(), p40.begin() + 32));
  const Bytes p40head(p40.begin(), p40.begin() + 32);
  const Bytes cbc = sm4("SM4-CBC", true, key, iv, p32);
  const Bytes mac(cbc.end() - 16, cbc.end());
  ULONG scratch = 0;
  Bytes sink(64);
  auto encInit = [&] { ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param)); };
  auto decInit = [&] { ASSERT_EQ(SAR_OK, SKF_DecryptInit(hKey, param)); };
  auto macInit = [&] {
    if (hMac) SKF_CloseHandle(hMac);
    ASSERT_EQ(SAR_OK, SKF_MacInit(hKey, &macParam, &hMac));
  };
  auto hashInit = [&](ULONG alg) {
    if (hHash) SKF_CloseHandle(hHash);
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev->h, alg, nullptr, nullptr, 0, &hHash));
  };
  Bytes c32copy = c32;
  const Op ops[] = {
      {"Encrypt", encInit, [&](BYTE* o, ULONG* l) { return SKF_Encrypt(hKey, p32.data(), 32, o, l); }, c32},
      {"Decrypt", decInit, [&](BYTE* o, ULONG* l) { return SKF_Decrypt(hKey, c32copy.data(), 32, o, l); }, p32},
      // 40 bytes: two whole blocks come out, eight bytes wait.
      {"EncryptUpdate", encInit,
       [&](BYTE* o, ULONG* l) { return SKF_EncryptUpdate(hKey, p40.data(), 40, o, l); }, c40},
      {"DecryptUpdate", decInit,
       [&](BYTE* o, ULONG* l) {
         Bytes in = c40;
         in.resize(40, 0x11);
         return SKF_DecryptUpdate(hKey, in.data(), 40, o, l);
       },
       p40head},
      {"EncryptFinal",
       [&] {
         encInit();
         scratch = ULONG(sink.size());
         ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(hKey, p32.data(), 32, sink.data(), &scratch));
       },
       [&](BYTE* o, ULONG* l) { return SKF_EncryptFinal(hKey, o, l); }, {}},
      {"DecryptFinal",
       [&] {
         decInit();
         scratch = ULONG(sink.size());
         ASSERT_EQ(SAR_OK, SKF_DecryptUpdate(hKey, c32copy.data(), 32, sink.data(), &scratch));
       },
       [&](BYTE* o, ULONG* l) { return SKF_DecryptFinal(hKey, o, l); }, {}},
      {"Digest SM3", [&] { hashInit(SGD_SM3); },
       [&](BYTE* o, ULONG* l) { return SKF_Digest(hHash, msg.data(), ULONG(msg.size()), o, l); }, digest("SM3", msg)},
      {"Digest SHA-1", [&] { hashInit(SGD_SHA1); },
       [&](BYTE* o, ULONG* l) { return SKF_Digest(hHash, msg.data(), ULONG(msg.size()), o, l); },
       digest("SHA1", msg)},
      {"DigestFinal SM3",
       [&] {
         hashInit(SGD_SM3);
         ASSERT_EQ(SAR_OK, SKF_DigestUpdate(hHash, msg.data(), ULONG(msg.size())));
       },
       [&](BYTE* o, ULONG* l) { return SKF_DigestFinal(hHash, o, l); }, digest("SM3", msg)},
      {"DigestFinal SHA-1",
       [&] {
         hashInit(SGD_SHA1);
         ASSERT_EQ(SAR_OK, SKF_DigestUpdate(hHash, msg.data(), ULONG(msg.size())));
       },
       [&](BYTE* o, ULONG* l) { return SKF_DigestFinal(hHash, o, l); }, digest("SHA1", msg)},
      {"Mac", macInit, [&](BYTE* o, ULONG* l) { return SKF_Mac(hMac, p32.data(), 32, o, l); }, mac},
      {"MacFinal",
       [&] {
         macInit();
         ASSERT_EQ(SAR_OK, SKF_MacUpdate(hMac, p32.data(), 32));
       },
       [&](BYTE* o, ULONG* l) { return SKF_MacFinal(hMac, o, l); }, mac},
  };
  Guarded g;
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    const ULONG need = ULONG(op.expect.size());
    op.begin();
    // In order on one operation: asking for the length and a refused buffer
    // leave the operation going, so the exact buffer still gets the data.
    ULONG len = 7777;
    EXPECT_EQ(SAR_OK, op.out(nullptr, &len));
    EXPECT_EQ(len, need);
    if (need > 0) {
      for (ULONG cap : {need - 1, 0u}) {
        len = cap;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL, op.out(g.take(cap), &len)) << "capacity " << cap;
        EXPECT_EQ(len, need) << "capacity " << cap;
        EXPECT_TRUE(g.untouched()) << "capacity " << cap;
      }
    }
    len = need;
    BYTE* o = g.take(need);
    ASSERT_EQ(SAR_OK, op.out(o, &len));
    ASSERT_EQ(len, need);
    EXPECT_EQ(Bytes(o, o + need), op.expect);
  }
  if (hMac) SKF_CloseHandle(hMac);
  if (hHash) SKF_CloseHandle(hHash);
  SKF_CloseHandle(hKey);
}

// Updates in pieces of 1, 7, 33 and 257 bytes give what OpenSSL gives for the
// whole, in both directions and both modes; each update yields exactly the
// whole blocks it completed.
TEST_P(Buffers, UpdatesTakePiecesOfAnySize) {
  const Bytes key = pattern(16, 0x5A), iv = pattern(16, 0x6B);
  const Bytes plain = pattern(640, 9);
  const std::size_t sizes[] = {1, 7, 33, 257};
  struct Mode { ULONG alg; const char* name; };
  for (Mode m : {Mode{SGD_SM4_ECB, "SM4-ECB"}, Mode{SGD_SM4_CBC, "SM4-CBC"}}) {
    HANDLE hKey = nullptr;
    ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev->h, const_cast<BYTE*>(key.data()), m.alg, &hKey));
    BLOCKCIPHERPARAM param{};
    std::memcpy(param.IV, iv.data(), 16);
    param.IVLen = 16;
    const Bytes ivUsed = m.alg == SGD_SM4_CBC ? iv : Bytes{};
    const Bytes cipher = sm4(m.name, true, key, ivUsed, plain);
    for (bool encrypt : {true, false}) {
      SCOPED_TRACE(std::string(m.name) + (encrypt ? " encrypt" : " decrypt"));
      const Bytes& in = encrypt ? plain : cipher;
      const Bytes& want = encrypt ? cipher : plain;
      ASSERT_EQ(SAR_OK, encrypt ? SKF_EncryptInit(hKey, param) : SKF_DecryptInit(hKey, param));
      Bytes got(in.size());
      Bytes src = in;
      std::size_t fed = 0, produced = 0;
      for (std::size_t i = 0; fed < in.size(); ++i) {
        const std::size_t n = std::min(sizes[i % 4], in.size() - fed);
        ULONG len = ULONG(got.size() - produced);
        BYTE* o = got.data() + produced;
        ASSERT_EQ(SAR_OK, encrypt ? SKF_EncryptUpdate(hKey, src.data() + fed, ULONG(n), o, &len)
                                  : SKF_DecryptUpdate(hKey, src.data() + fed, ULONG(n), o, &len))
            << "piece " << i;
        fed += n;
        ASSERT_EQ(len, fed / 16 * 16 - produced) << "piece " << i;
        produced += len;
      }
      ULONG len = 16;
      BYTE tail[16];
      ASSERT_EQ(SAR_OK, encrypt ? SKF_EncryptFinal(hKey, tail, &len) : SKF_DecryptFinal(hKey, tail, &len));
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(got, want);
    }
    // A rest that is not a whole block has no padding to go with: the final
    // refuses it and ends the operation, and the key stays usable.
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
    Bytes out(32);
    ULONG len = 32;
    Bytes src = plain;
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(hKey, src.data(), 20, out.data(), &len));
    EXPECT_EQ(len, 16u);
    len = 16;
    EXPECT_EQ(SAR_INDATALENERR, SKF_EncryptFinal(hKey, out.data(), &len));
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
    len = 32;
    ASSERT_EQ(SAR_OK, SKF_Encrypt(hKey, src.data(), 32, out.data(), &len));
    EXPECT_EQ(out, Bytes(cipher.begin(), cipher.begin() + 32));
    SKF_CloseHandle(hKey);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Buffers, ::testing::ValuesIn(kForms), formName);

}  // namespace
}  // namespace skf_test
