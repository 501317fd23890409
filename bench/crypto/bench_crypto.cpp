// Throughput of the cryptographic core against OpenSSL 3 in the same run.
// SM4 figures carry the engine's name; every engine the CPU supports is
// measured. Each figure alternates short timed runs of both sides and keeps the best
// of each; time is the thread's CPU time, so time spent descheduled on a
// shared machine counts for neither side. One line per figure:
//   name ours/s openssl/s ratio
// Usage: bench_crypto [seconds-per-run [runs [name-filter]]]; the filter
// keeps the figures whose name contains it (e.g. "sm4_", "portable").
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "skfcrypto/sm2.h"
#include "skfcrypto/sm3.h"
#include "skfcrypto/sm4.h"
#include "skfcrypto/util.h"

namespace sm2 = skfcrypto::sm2;

namespace {

double g_seconds = 0.3;  // per timed run
int g_rounds = 7;
const char* g_filter = "";  // only figures whose name contains this

double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Operations per second of fn (which performs `ops` operations per call).
// The clock is read once per batch of calls, the batch doubling until it
// lasts a millisecond: reading a thread's CPU time is a system call (some
// microseconds under a hypervisor), which read after every call would be
// counted as part of fast operations and pull both sides' figures, and so
// their ratio, towards the clock's cost.
double rate(const std::function<void()>& fn, double ops) {
  std::size_t calls = 0;
  std::size_t batch = 1;
  double start = cpu_now();
  double elapsed = 0;
  do {
    for (std::size_t i = 0; i < batch; ++i) fn();
    calls += batch;
    double before = elapsed;
    elapsed = cpu_now() - start;
    if (elapsed - before < 1e-3) batch *= 2;
  } while (elapsed < g_seconds);
  return static_cast<double>(calls) * ops / elapsed;
}

void figure(const char* name, const std::function<void()>& ours, const std::function<void()>& theirs, double ops,
            double unit = 1.0) {
  if (std::strstr(name, g_filter) == nullptr) return;
  double best_ours = 0, best_theirs = 0;
  for (int r = 0; r < g_rounds; ++r) {
    double a = rate(ours, ops), b = rate(theirs, ops);
    if (a > best_ours) best_ours = a;
    if (b > best_theirs) best_theirs = b;
  }
  std::printf("%s %.0f %.0f %.2f\n", name, best_ours / unit, best_theirs / unit, best_ours / best_theirs);
  std::fflush(stdout);
}

void die(const char* what) {
  std::fprintf(stderr, "bench_crypto: %s failed\n", what);
  std::exit(1);
}

EVP_PKEY* sm2_key(const std::uint8_t d[32], const std::uint8_t pub[64]) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* priv = BN_bin2bn(d, 32, nullptr);
  std::uint8_t o[65] = {0x04};
  std::memcpy(o + 1, pub, 64);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, o, sizeof o);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1)
    die("SM2 key import");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return pkey;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (argc > 2) g_rounds = std::atoi(argv[2]);
  if (argc > 3) g_filter = argv[3];

  // ---- SM2
  std::uint8_t d[32], pub[64], e[32], sig[64];
  do {
    skfcrypto::random_bytes(d, sizeof d);
  } while (!sm2::derive_public(d, pub));
  skfcrypto::random_bytes(e, sizeof e);
  EVP_PKEY* pkey = sm2_key(d, pub);
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (EVP_PKEY_sign_init(sctx) != 1 || EVP_PKEY_verify_init(vctx) != 1) die("OpenSSL SM2 init");
  std::uint8_t der[80];
  std::size_t derlen = sizeof der;
  if (EVP_PKEY_sign(sctx, der, &derlen, e, 32) != 1) die("OpenSSL sign");
  if (!sm2::sign_digest_random(e, d, sig) || !sm2::verify_digest(e, sig, pub)) die("SM2 sign/verify");

  figure(
      "sm2_sign", [&] { sm2::sign_digest_random(e, d, sig); },
      [&] {
        std::size_t l = sizeof der;
        EVP_PKEY_sign(sctx, der, &l, e, 32);
      },
      1);
  derlen = sizeof der;
  if (EVP_PKEY_sign(sctx, der, &derlen, e, 32) != 1) die("OpenSSL sign");
  figure(
      "sm2_verify",
      [&] {
        if (!sm2::verify_digest(e, sig, pub)) die("verify");
      },
      [&] {
        if (EVP_PKEY_verify(vctx, der, derlen, e, 32) != 1) die("OpenSSL verify");
      },
      1);

  // The same over the portable field multiplication (CPUs without MULX/ADX).
  if (sm2::select_impl(sm2::Impl::kPortable)) {
    figure(
        "sm2_verify_portable",
        [&] {
          if (!sm2::verify_digest(e, sig, pub)) die("verify");
        },
        [&] {
          if (EVP_PKEY_verify(vctx, der, derlen, e, 32) != 1) die("OpenSSL verify");
        },
        1);
    sm2::select_impl(sm2::Impl::kAuto);
  }

  // SM2 encryption and decryption of a 32-byte message.
  std::uint8_t msg[32], ct[32 + 97], pt[32], k[32];
  skfcrypto::random_bytes(msg, sizeof msg);
  EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_encrypt_init(ectx);
  EVP_PKEY_decrypt_init(dctx);
  std::uint8_t oct[256], opt[256];
  std::size_t octlen = sizeof oct;
  if (EVP_PKEY_encrypt(ectx, oct, &octlen, msg, sizeof msg) != 1) die("OpenSSL encrypt");
  figure(
      "sm2_encrypt",
      [&] {
        skfcrypto::random_bytes(k, sizeof k);
        sm2::encrypt(pub, k, msg, sizeof msg, ct);
      },
      [&] {
        std::size_t l = sizeof oct;
        EVP_PKEY_encrypt(ectx, oct, &l, msg, sizeof msg);
      },
      1);
  octlen = sizeof oct;
  if (EVP_PKEY_encrypt(ectx, oct, &octlen, msg, sizeof msg) != 1) die("OpenSSL encrypt");
  figure(
      "sm2_decrypt",
      [&] {
        if (sm2::decrypt(d, ct, sizeof ct, pt) != sm2::CryptStatus::kOk) die("decrypt");
      },
      [&] {
        std::size_t l = sizeof opt;
        if (EVP_PKEY_decrypt(dctx, opt, &l, oct, octlen) != 1) die("OpenSSL decrypt");
      },
      1);

  // ---- SM3 and SM4 on 8 KiB buffers, in MB/s
  std::vector<std::uint8_t> buf(8192), out(8192);
  skfcrypto::random_bytes(buf.data(), buf.size());
  std::uint8_t digest[32];
  unsigned dl = 0;
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sm3();
  // The one picked for this CPU, then every compression function it can run.
  const std::pair<skfcrypto::Sm3Impl, const char*> sm3_impls[] = {{skfcrypto::Sm3Impl::kAuto, ""},
                                                                   {skfcrypto::Sm3Impl::kAvx512, "_avx512"},
                                                                   {skfcrypto::Sm3Impl::kAvx2, "_avx2"},
                                                                   {skfcrypto::Sm3Impl::kBmi2, "_bmi2"},
                                                                   {skfcrypto::Sm3Impl::kPortable, "_portable"}};
  for (const auto& [impl, sfx] : sm3_impls) {
    if (!skfcrypto::sm3_select_impl(impl)) continue;
    figure(
        (std::string("sm3_8k_MBps") + sfx).c_str(), [&] { skfcrypto::sm3(buf.data(), buf.size(), digest); },
        [&] {
          EVP_DigestInit_ex(mctx, md, nullptr);
          EVP_DigestUpdate(mctx, buf.data(), buf.size());
          EVP_DigestFinal_ex(mctx, digest, &dl);
        },
        8192, 1e6);
  }
  skfcrypto::sm3_select_impl(skfcrypto::Sm3Impl::kAuto);

  std::uint8_t key[16], iv[16];
  skfcrypto::random_bytes(key, sizeof key);
  skfcrypto::random_bytes(iv, sizeof iv);
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(key, rk);
  std::uint32_t rkd[32];
  std::memcpy(rkd, rk, sizeof rk);
  skfcrypto::sm4_reverse_round_keys(rkd);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(cctx, EVP_sm4_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(cctx, 0);
  EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(cbc, EVP_sm4_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(cbc, 0);
  EVP_CIPHER_CTX* cbcd = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(cbcd, EVP_sm4_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(cbcd, 0);
  int ol = 0;
  // Every engine this CPU can run, not only the one it would pick.
  const skfcrypto::Sm4Impl engines[] = {skfcrypto::Sm4Impl::kGfni, skfcrypto::Sm4Impl::kAesNiAvx2,
                                        skfcrypto::Sm4Impl::kAesNi, skfcrypto::Sm4Impl::kPortable};
  for (auto impl : engines) {
    if (!skfcrypto::sm4_select_impl(impl)) continue;
    std::string sfx = std::string("_") + skfcrypto::sm4_impl_name();
    figure(
        ("sm4_ecb_8k_MBps" + sfx).c_str(), [&] { skfcrypto::sm4_ecb(rk, buf.data(), out.data(), buf.size() / 16); },
        [&] { EVP_EncryptUpdate(cctx, out.data(), &ol, buf.data(), static_cast<int>(buf.size())); }, 8192, 1e6);
    figure(
        ("sm4_cbc_enc_8k_MBps" + sfx).c_str(),
        [&] { skfcrypto::sm4_cbc_encrypt(rk, iv, buf.data(), out.data(), buf.size() / 16); },
        [&] { EVP_EncryptUpdate(cbc, out.data(), &ol, buf.data(), static_cast<int>(buf.size())); }, 8192, 1e6);
    figure(
        ("sm4_cbc_dec_8k_MBps" + sfx).c_str(),
        [&] { skfcrypto::sm4_cbc_decrypt(rkd, iv, buf.data(), out.data(), buf.size() / 16); },
        [&] { EVP_DecryptUpdate(cbcd, out.data(), &ol, buf.data(), static_cast<int>(buf.size())); }, 8192, 1e6);
  }
  skfcrypto::sm4_select_impl(skfcrypto::Sm4Impl::kAuto);

  EVP_CIPHER_CTX_free(cctx);
  EVP_CIPHER_CTX_free(cbc);
  EVP_CIPHER_CTX_free(cbcd);
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(sctx);
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_CTX_free(ectx);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(pkey);
  return 0;
}
