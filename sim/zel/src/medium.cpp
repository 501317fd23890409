/*
 * Gives Medium one table of SKF function pointers, filled either from the soft key linked into the
 * process or from a key library loaded by file name, and runs every key operation through it.
 * open() picks the table by option type, then goes through device, application, PIN, container and
 * both key pairs. It creates whatever is missing and keeps the handles and the two public keys.
 * The other calls use those handles, returning SAR_INVALIDHANDLEERR where a checked handle is
 * missing. close releases the handles, and open calls it on every failure.
 */
#include "medium.h"

#include <dlfcn.h>

#include <cstring>

#include "skf.h"
#include "skf_halcyon.h"
#include "skfcrypto/sm2.h"
#include "skfcrypto/sm4.h"
#include "skfcrypto/util.h"

namespace zel {

// Lists every SKF call once. Each X-macro below expands the list into a slot, a direct assignment
// or a dlsym lookup, so a call added here reaches all three.
#define ZEL_SKF_CALLS(X)                                                                                          \
  X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_GetDevInfo) X(SKF_DevAuth) X(SKF_GenRandom)        \
  X(SKF_OpenApplication) X(SKF_CreateApplication) X(SKF_CloseApplication) X(SKF_VerifyPIN) X(SKF_OpenContainer)  \
  X(SKF_CreateContainer) X(SKF_CloseContainer) X(SKF_ExportPublicKey) X(SKF_GenECCKeyPair) X(SKF_ImportECCKeyPair) \
  X(SKF_DigestInit) X(SKF_Digest) X(SKF_CloseHandle) X(SKF_ECCSignData) X(SKF_ImportSessionKey) X(SKF_SetSymmKey)  \
  X(SKF_EncryptInit) X(SKF_Encrypt) X(SKF_DecryptInit) X(SKF_Decrypt) X(SKF_CreateFile) X(SKF_DeleteFile)        \
  X(SKF_GetFileInfo) X(SKF_ReadFile) X(SKF_WriteFile)

struct SkfApi {
// Each slot has the exact pointer type of the declared SKF function, so a loaded symbol is cast to
// the signature the header gives.
#define ZEL_SKF_SLOT(name) decltype(&::name) name = nullptr;
  ZEL_SKF_CALLS(ZEL_SKF_SLOT)
#undef ZEL_SKF_SLOT
};

namespace {

// The soft key, linked into libzel.
const SkfApi& halcyon() {
  // Built once, on first use, by a thread-safe static initializer, from the addresses of the SKF
  // functions linked into this binary.
  static const SkfApi a = [] {
    SkfApi t;
#define ZEL_SKF_DIRECT(name) t.name = &::name;
    ZEL_SKF_CALLS(ZEL_SKF_DIRECT)
#undef ZEL_SKF_DIRECT
    return t;
  }();
  return a;
}

// A library loaded by file name. Its own calls to SKF names must reach its
// own functions, not the soft key's already in the process: RTLD_DEEPBIND.
// Sanitizer runtimes refuse that flag, so such builds cannot load it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_NO_DEEPBIND 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_NO_DEEPBIND 1
#endif
#endif

bool load(const std::string& file, SkfApi* t, void** handle) {
#ifdef ZEL_NO_DEEPBIND
  (void)file;
  (void)t;
  (void)handle;
  // Sanitized builds report the library as unloadable, which open turns into SAR_NOTSUPPORTYETERR.
  return false;
#else
  // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than at
  // a later call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!h) return false;
  bool ok = true;
// Because of the short-circuit, the first symbol dlsym cannot find stops further lookups. Every
// listed call must resolve, or the library is closed and no handle is returned.
#define ZEL_SKF_LOOKUP(name) ok = ok && (t->name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name))) != nullptr;
  ZEL_SKF_CALLS(ZEL_SKF_LOOKUP)
#undef ZEL_SKF_LOOKUP
  if (!ok) {
    dlclose(h);
    return false;
  }
  *handle = h;
  return true;
#endif
}


// kDevice is used when enumeration names no device; kContainer holds both key pairs.
constexpr char kDevice[] = "ZELKEY";
constexpr char kContainer[] = "ZELCONT";
// Sixteen bytes are passed as the signer ID; the array's terminating NUL is not among them.
constexpr unsigned char kSignId[] = "1234567812345678";

// Each 256-bit coordinate sits right-aligned in a 64-byte field. The low 32 bytes of X and Y are
// joined into a 64-byte X||Y key.
Bytes pub_of(const ECCPUBLICKEYBLOB& b) {
  Bytes p(64);
  std::memcpy(p.data(), b.XCoordinate + 32, 32);
  std::memcpy(p.data() + 32, b.YCoordinate + 32, 32);
  return p;
}

// Device info fields have a fixed width and need not end in NUL; strnlen stops at the field size.
std::string field(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

}  // namespace

unsigned Medium::open(const MediumOptions& o, const std::string& app, const std::string& pin) {
  // Handles from an earlier open are released first, so open can be called again on the same
  // Medium.
  close();
  ULONG rv;
  if (o.type == 6) {
    api_ = &halcyon();
    if ((rv = SKF_SetUKeyPath(o.dir.c_str())) != SAR_OK) return rv;
  } else if (o.type == 1) {
    // Loaded once per process, by the name given at the first start.
    static SkfApi loaded;
    // A failed load leaves lib_ null, so the next open tries again.
    if (!lib_ && !load(o.library, &loaded, &lib_)) return SAR_NOTSUPPORTYETERR;
    api_ = &loaded;
  } else {
    return SAR_NOTSUPPORTYETERR;
  }
  const SkfApi& k = *api_;
  ULONG size = 0;
  std::string name = kDevice;
  // The first call asks only for the list's size. A size of 2 or less, or of 65536 or more, is
  // ignored and kDevice is kept.
  if (k.SKF_EnumDev(TRUE, nullptr, &size) == SAR_OK && size > 2 && size < 65536) {
    std::string list(size, '\0');
    // The list holds NUL-separated names, so c_str() takes only the first.
    if (k.SKF_EnumDev(TRUE, list.data(), &size) == SAR_OK && list[0] != '\0') name = list.c_str();
  }
  DEVHANDLE dev = nullptr;
  // The comma expression runs close() to drop what was opened so far, then returns the SKF code.
  // Every later failure in open does the same.
  if ((rv = k.SKF_ConnectDev(const_cast<LPSTR>(name.c_str()), &dev)) != SAR_OK) return close(), rv;
  dev_ = dev;
  // Room for either layout of DEVINFO (packed, or naturally aligned in the
  // SD key's library); the fields read here lie before any difference.
  alignas(8) unsigned char infobuf[512];
  // Zeroed first, so any bytes the library leaves unwritten read as NUL.
  std::memset(infobuf, 0, sizeof infobuf);
  auto* info = reinterpret_cast<DEVINFO*>(infobuf);
  if ((rv = k.SKF_GetDevInfo(dev, info)) != SAR_OK) return close(), rv;
  spm_id_ = field(info->SerialNumber, sizeof info->SerialNumber);
  manufacturer_ = field(info->Manufacturer, sizeof info->Manufacturer);
  issuer_ = field(info->Issuer, sizeof info->Issuer);

  HAPPLICATION happ = nullptr;
  if (k.SKF_OpenApplication(dev, const_cast<LPSTR>(app.c_str()), &happ) != SAR_OK) {
    if (o.type == 1) {
      // Creating an application on the SD key takes device authentication:
      // SM4-ECB of a fresh challenge and eight zero bytes under the device key.
      BYTE block[16] = {0}, cry[16];
      if ((rv = k.SKF_GenRandom(dev, block, 8)) != SAR_OK) return close(), rv;
      std::uint32_t rk[32];
      // o.dev_key supplies the device key. One 16-byte block is encrypted, and the round keys are
      // wiped straight after.
      skfcrypto::sm4_key_schedule(o.dev_key, rk);
      skfcrypto::sm4_ecb(rk, block, cry, 1);
      skfcrypto::secure_wipe(rk, sizeof rk);
      if ((rv = k.SKF_DevAuth(dev, cry, 16)) != SAR_OK) return close(), rv;
    }
    // The PIN serves as both admin and user PIN, each with five retries, and file creation is left
    // to the user account.
    rv = k.SKF_CreateApplication(dev, const_cast<LPSTR>(app.c_str()), const_cast<LPSTR>(pin.c_str()), 5,
                                 const_cast<LPSTR>(pin.c_str()), 5, SECURE_USER_ACCOUNT, &happ);
    if (rv != SAR_OK) return close(), rv;
    // The SD key's handle from creation is not selected on the card; the
    // application is opened as on every later start.
    if (happ) k.SKF_CloseApplication(happ);
    happ = nullptr;
    if ((rv = k.SKF_OpenApplication(dev, const_cast<LPSTR>(app.c_str()), &happ)) != SAR_OK) return close(), rv;
  }
  app_ = happ;
  ULONG retry = 0;
  // The user PIN must verify before the container and its keys are used. retry receives the tries
  // left and is not read.
  if ((rv = k.SKF_VerifyPIN(happ, USER_TYPE, const_cast<LPSTR>(pin.c_str()), &retry)) != SAR_OK) return close(), rv;

  HCONTAINER hc = nullptr;
  // An existing container is reused. Only when opening fails is one created, and the create error
  // is what open returns.
  if (k.SKF_OpenContainer(happ, const_cast<LPSTR>(kContainer), &hc) != SAR_OK &&
      (rv = k.SKF_CreateContainer(happ, const_cast<LPSTR>(kContainer), &hc)) != SAR_OK)
    return close(), rv;
  cont_ = hc;
  ECCPUBLICKEYBLOB blob;
  ULONG len = sizeof blob;
  // TRUE asks for the signing public key. A container without one gets a fresh SM2 signing pair,
  // whose public key GenECCKeyPair writes into blob.
  if (k.SKF_ExportPublicKey(hc, TRUE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK) {
    if ((rv = k.SKF_GenECCKeyPair(hc, SGD_SM2_1, &blob)) != SAR_OK) return close(), rv;
  }
  sign_pub_ = pub_of(blob);
  // len is reset because the previous export overwrote it with the byte count returned.
  len = sizeof blob;
  // FALSE asks for the encryption key. sign_pub_ must already be set, because make_encryption_key
  // encrypts its session key to it. The new public key is then read back from the container.
  if (k.SKF_ExportPublicKey(hc, FALSE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK) {
    if ((rv = make_encryption_key()) != SAR_OK) return close(), rv;
    len = sizeof blob;
    if ((rv = k.SKF_ExportPublicKey(hc, FALSE, reinterpret_cast<BYTE*>(&blob), &len)) != SAR_OK) return close(), rv;
  }
  enc_pub_ = pub_of(blob);
  return SAR_OK;
}

// The encryption key pair enters the container as an envelope: its private
// key under a one-time SM4 key, that key encrypted to the signing key.
unsigned Medium::make_encryption_key() {
  namespace sm2 = skfcrypto::sm2;
  std::uint8_t d[32], pub[64], sym[16], red[32];
  for (;;) {
    if (!skfcrypto::random_bytes(d, 32)) return SAR_GENRANDERR;
    sm2::reduce_once_mod_n(d, red);
    // A candidate private key is kept only if one reduction mod n leaves it unchanged, which
    // places it below n, and derive_public succeeds. Otherwise new random bytes are drawn. For
    // example, 32 bytes at or above n reduce to a different value and are rejected.
    if (std::memcmp(red, d, 32) == 0 && sm2::derive_public(d, pub)) break;
  }
  if (!skfcrypto::random_bytes(sym, 16)) return SAR_GENRANDERR;
  // Room for either layout (the naturally aligned one is 3 bytes longer).
  Bytes buf(sizeof(ENVELOPEDKEYBLOB) + 16 + 8, 0);
  // The zero fill leaves the high 32 bytes of each 64-byte field at zero, as the right-aligned
  // layout needs.
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(sym, rk);
  // Two 16-byte SM4 blocks cover the 32-byte private key, written to the low half of its 64-byte
  // field.
  skfcrypto::sm4_ecb(rk, d, env->cbEncryptedPriKey + 32, 2);
  env->PubKey.BitLen = 256;
  std::memcpy(env->PubKey.XCoordinate + 32, pub, 32);
  std::memcpy(env->PubKey.YCoordinate + 32, pub + 32, 32);
  std::uint8_t c[sm2::kCipherOverhead + 16], k[32];
  bool ok = false;
  for (int i = 0; i < 8 && !ok; i++)
    ok = skfcrypto::random_bytes(k, 32) && sm2::encrypt(sign_pub_.data(), k, sym, 16, c) == sm2::CryptStatus::kOk;
  // Every secret is wiped before the success check, so a failure leaves none on the stack.
  skfcrypto::secure_wipe(sym, sizeof sym);
  skfcrypto::secure_wipe(d, sizeof d);
  skfcrypto::secure_wipe(rk, sizeof rk);
  skfcrypto::secure_wipe(k, sizeof k);
  if (!ok) return SAR_FAIL;
  // The ciphertext is read as one leading byte, then X, Y, a 32-byte hash and the 16 cipher bytes
  // at offsets 1, 33, 65 and 97. The leading byte is dropped.
  std::memcpy(env->ECCCipherBlob.XCoordinate + 32, c + 1, 32);
  std::memcpy(env->ECCCipherBlob.YCoordinate + 32, c + 33, 32);
  std::memcpy(env->ECCCipherBlob.HASH, c + 65, 32);
  env->ECCCipherBlob.CipherLen = 16;
  std::memcpy(env->ECCCipherBlob.Cipher, c + 97, 16);
  ULONG rv = api_->SKF_ImportECCKeyPair(cont_, env);
  // The buffer still holds the encrypted private key, so it is wiped whatever the import returned.
  skfcrypto::secure_wipe(buf.data(), buf.size());
  return rv;
}

void Medium::close() {
  if (api_) {
    // The container is released, then the application, then the device: each before the handle it
    // was opened from.
    if (cont_) api_->SKF_CloseContainer(cont_);
    if (app_) api_->SKF_CloseApplication(app_);
    if (dev_) api_->SKF_DisConnectDev(dev_);
  }
  cont_ = app_ = dev_ = nullptr;
  // A loaded library stays: its functions may be in use by handles still
  // around, and reloading costs more than keeping it.
}

unsigned Medium::sign(const Bytes& msg, Bytes* sig) {
  if (!cont_) return SAR_INVALIDHANDLEERR;
  ECCPUBLICKEYBLOB pub;
  std::memset(&pub, 0, sizeof pub);
  pub.BitLen = 256;
  std::memcpy(pub.XCoordinate + 32, sign_pub_.data(), 32);
  std::memcpy(pub.YCoordinate + 32, sign_pub_.data() + 32, 32);
  HANDLE h = nullptr;
  // Starting the digest with the signing public key and the 16-byte ID makes the device hash them
  // in ahead of the message, which gives the 32-byte e that is signed.
  ULONG rv = api_->SKF_DigestInit(dev_, SGD_SM3, &pub, const_cast<unsigned char*>(kSignId), 16, &h);
  if (rv != SAR_OK) return rv;
  BYTE e[32];
  ULONG elen = sizeof e;
  rv = api_->SKF_Digest(h, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), e, &elen);
  // The digest handle is closed whether or not hashing succeeded.
  api_->SKF_CloseHandle(h);
  if (rv != SAR_OK) return rv;
  ECCSIGNATUREBLOB s;
  if ((rv = api_->SKF_ECCSignData(cont_, e, 32, &s)) != SAR_OK) return rv;
  // The signature leaves as 64 bytes, r then s, each the low 32 bytes of its 64-byte field.
  sig->assign(64, 0);
  std::memcpy(sig->data(), s.r + 32, 32);
  std::memcpy(sig->data() + 32, s.s + 32, 32);
  return SAR_OK;
}

unsigned Medium::import_key(const Bytes& wrapped, void** key) {
  if (!cont_) return SAR_INVALIDHANDLEERR;
  // The wrapped key must be longer than the fixed overhead and carry at most 64 cipher bytes. A
  // wrapped 16-byte SM4 key, for example, is overhead plus 16 bytes, so c2 is 16.
  if (wrapped.size() <= skfcrypto::sm2::kCipherOverhead || wrapped.size() > skfcrypto::sm2::kCipherOverhead + 64)
    return SAR_INDATALENERR;
  std::size_t c2 = wrapped.size() - skfcrypto::sm2::kCipherOverhead;
  // Sized past the struct to hold the cipher bytes, and zeroed so the unused high halves stay
  // zero.
  Bytes buf(sizeof(ECCCIPHERBLOB) + c2 + 4, 0);
  auto* b = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
  std::memcpy(b->XCoordinate + 32, wrapped.data() + 1, 32);
  std::memcpy(b->YCoordinate + 32, wrapped.data() + 33, 32);
  std::memcpy(b->HASH, wrapped.data() + 65, 32);
  b->CipherLen = static_cast<ULONG>(c2);
  std::memcpy(b->Cipher, wrapped.data() + 97, c2);
  HANDLE h = nullptr;
  // The length counts 160 bytes of X, Y and hash, 4 for CipherLen and then the c2 cipher bytes, so
  // it does not depend on the struct's padding.
  ULONG rv = api_->SKF_ImportSessionKey(cont_, SGD_SM4_ECB, buf.data(), static_cast<ULONG>(160 + 4 + c2), &h);
  // On success the caller owns the session key handle and releases it with close_key.
  if (rv == SAR_OK) *key = h;
  return rv;
}

unsigned Medium::ecb(void* key, bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  BLOCKCIPHERPARAM p;
  // The zeroed parameter block sets no IV and padding type 0. Output must match the input length,
  // and any other count is turned into SAR_FAIL.
  std::memset(&p, 0, sizeof p);
  ULONG rv = encrypt ? api_->SKF_EncryptInit(key, p) : api_->SKF_DecryptInit(key, p);
  if (rv != SAR_OK) return rv;
  ULONG olen = static_cast<ULONG>(len);
  rv = encrypt ? api_->SKF_Encrypt(key, const_cast<BYTE*>(in), static_cast<ULONG>(len), out, &olen)
               : api_->SKF_Decrypt(key, const_cast<BYTE*>(in), static_cast<ULONG>(len), out, &olen);
  if (rv == SAR_OK && olen != len) return SAR_FAIL;
  return rv;
}

void Medium::close_key(void* key) {
  if (key && api_) api_->SKF_CloseHandle(key);
}

unsigned Medium::set_key(const std::uint8_t key[16], void** handle) {
  if (!dev_) return SAR_INVALIDHANDLEERR;
  BYTE k[16];
  std::memcpy(k, key, 16);
  HANDLE h = nullptr;
  // The key is copied to a local buffer for the call and wiped right after, whether or not the
  // call succeeds.
  ULONG rv = api_->SKF_SetSymmKey(dev_, k, SGD_SM4_ECB, &h);
  skfcrypto::secure_wipe(k, sizeof k);
  if (rv == SAR_OK) *handle = h;
  return rv;
}

unsigned Medium::verify_admin(const std::string& pin) {
  if (!app_) return SAR_INVALIDHANDLEERR;
  ULONG retry = 0;
  // Checks the admin PIN against the open application; the retry count is discarded.
  return api_->SKF_VerifyPIN(app_, ADMIN_TYPE, const_cast<LPSTR>(pin.c_str()), &retry);
}

unsigned Medium::read_file(const char* name, std::size_t max, Bytes* out) {
  if (!app_) return SAR_INVALIDHANDLEERR;
  FILEATTRIBUTE fa;
  std::memset(&fa, 0, sizeof fa);
  ULONG rv = api_->SKF_GetFileInfo(app_, const_cast<LPSTR>(name), &fa);
  if (rv != SAR_OK) return rv;
  // A file larger than max is refused before any bytes are read. A zero-size file gives an empty
  // out and SAR_OK.
  if (fa.FileSize > max) return SAR_FILEERR;
  out->assign(fa.FileSize, 0);
  if (fa.FileSize == 0) return SAR_OK;
  ULONG got = fa.FileSize;
  rv = api_->SKF_ReadFile(app_, const_cast<LPSTR>(name), 0, fa.FileSize, out->data(), &got);
  // A short read counts as failure even when the call returned SAR_OK.
  if (rv == SAR_OK && got != fa.FileSize) rv = SAR_READFILEERR;
  return rv;
}

// Replaced as a whole: deleted, created with the new size, written at once.
unsigned Medium::write_file(const char* name, const Bytes& data) {
  if (!app_) return SAR_INVALIDHANDLEERR;
  // Empty data and sizes of 2^31 bytes or more are refused before anything is deleted.
  if (data.empty() || data.size() >= 0x80000000u) return SAR_INVALIDPARAMERR;
  // The result is ignored because the file need not exist yet.
  api_->SKF_DeleteFile(app_, const_cast<LPSTR>(name));
  // The file is created at exactly the data's size, with read and write rights for the user
  // account, then written in one call from offset 0.
  ULONG rv = api_->SKF_CreateFile(app_, const_cast<LPSTR>(name), static_cast<ULONG>(data.size()), SECURE_USER_ACCOUNT,
                                  SECURE_USER_ACCOUNT);
  if (rv != SAR_OK) return rv;
  return api_->SKF_WriteFile(app_, const_cast<LPSTR>(name), 0, const_cast<BYTE*>(data.data()),
                             static_cast<ULONG>(data.size()));
}

unsigned Medium::random(std::uint8_t* out, std::size_t len) {
  if (!dev_) return SAR_INVALIDHANDLEERR;
  return api_->SKF_GenRandom(dev_, out, static_cast<ULONG>(len));
}

}  // namespace zel
