#include "medium.h"

#include <cstring>

#include "skf.h"
#include "skf_halcyon.h"
#include "skfcrypto/sm2.h"
#include "skfcrypto/sm4.h"
#include "skfcrypto/util.h"

namespace zel {
namespace {

constexpr char kDevice[] = "ZELKEY";
constexpr char kContainer[] = "ZELCONT";
constexpr unsigned char kSignId[] = "1234567812345678";

Bytes pub_of(const ECCPUBLICKEYBLOB& b) {
  Bytes p(64);
  std::memcpy(p.data(), b.XCoordinate + 32, 32);
  std::memcpy(p.data() + 32, b.YCoordinate + 32, 32);
  return p;
}

std::string field(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

}  // namespace

unsigned Medium::open(const std::string& dir, const std::string& app, const std::string& pin) {
  close();
  ULONG rv = SKF_SetUKeyPath(dir.c_str());
  if (rv != SAR_OK) return rv;
  ULONG size = 0;
  std::string name = kDevice;
  if (SKF_EnumDev(TRUE, nullptr, &size) == SAR_OK && size > 2) {
    std::string list(size, '\0');
    if (SKF_EnumDev(TRUE, list.data(), &size) == SAR_OK && list[0] != '\0') name = list.c_str();
  }
  DEVHANDLE dev = nullptr;
  if ((rv = SKF_ConnectDev(const_cast<LPSTR>(name.c_str()), &dev)) != SAR_OK) return rv;
  dev_ = dev;
  DEVINFO info;
  std::memset(&info, 0, sizeof info);
  if ((rv = SKF_GetDevInfo(dev, &info)) != SAR_OK) return close(), rv;
  spm_id_ = field(info.SerialNumber, sizeof info.SerialNumber);
  manufacturer_ = field(info.Manufacturer, sizeof info.Manufacturer);
  issuer_ = field(info.Issuer, sizeof info.Issuer);

  HAPPLICATION happ = nullptr;
  if (SKF_OpenApplication(dev, const_cast<LPSTR>(app.c_str()), &happ) != SAR_OK) {
    rv = SKF_CreateApplication(dev, const_cast<LPSTR>(app.c_str()), const_cast<LPSTR>(pin.c_str()), 5,
                               const_cast<LPSTR>(pin.c_str()), 5, SECURE_USER_ACCOUNT, &happ);
    if (rv != SAR_OK) return close(), rv;
  }
  app_ = happ;
  ULONG retry = 0;
  if ((rv = SKF_VerifyPIN(happ, USER_TYPE, const_cast<LPSTR>(pin.c_str()), &retry)) != SAR_OK) return close(), rv;

  HCONTAINER hc = nullptr;
  if (SKF_OpenContainer(happ, const_cast<LPSTR>(kContainer), &hc) != SAR_OK &&
      (rv = SKF_CreateContainer(happ, const_cast<LPSTR>(kContainer), &hc)) != SAR_OK)
    return close(), rv;
  cont_ = hc;
  ECCPUBLICKEYBLOB blob;
  ULONG len = sizeof blob;
  if (SKF_ExportPublicKey(hc, TRUE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK) {
    if ((rv = SKF_GenECCKeyPair(hc, SGD_SM2_1, &blob)) != SAR_OK) return close(), rv;
  }
  sign_pub_ = pub_of(blob);
  len = sizeof blob;
  if (SKF_ExportPublicKey(hc, FALSE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK) {
    if ((rv = make_encryption_key()) != SAR_OK) return close(), rv;
    len = sizeof blob;
    if ((rv = SKF_ExportPublicKey(hc, FALSE, reinterpret_cast<BYTE*>(&blob), &len)) != SAR_OK) return close(), rv;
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
    if (std::memcmp(red, d, 32) == 0 && sm2::derive_public(d, pub)) break;
  }
  if (!skfcrypto::random_bytes(sym, 16)) return SAR_GENRANDERR;
  Bytes buf(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(sym, rk);
  skfcrypto::sm4_ecb(rk, d, env->cbEncryptedPriKey + 32, 2);
  env->PubKey.BitLen = 256;
  std::memcpy(env->PubKey.XCoordinate + 32, pub, 32);
  std::memcpy(env->PubKey.YCoordinate + 32, pub + 32, 32);
  std::uint8_t c[sm2::kCipherOverhead + 16], k[32];
  bool ok = false;
  for (int i = 0; i < 8 && !ok; i++)
    ok = skfcrypto::random_bytes(k, 32) && sm2::encrypt(sign_pub_.data(), k, sym, 16, c) == sm2::CryptStatus::kOk;
  skfcrypto::secure_wipe(sym, sizeof sym);
  skfcrypto::secure_wipe(d, sizeof d);
  skfcrypto::secure_wipe(rk, sizeof rk);
  skfcrypto::secure_wipe(k, sizeof k);
  if (!ok) return SAR_FAIL;
  std::memcpy(env->ECCCipherBlob.XCoordinate + 32, c + 1, 32);
  std::memcpy(env->ECCCipherBlob.YCoordinate + 32, c + 33, 32);
  std::memcpy(env->ECCCipherBlob.HASH, c + 65, 32);
  env->ECCCipherBlob.CipherLen = 16;
  std::memcpy(env->ECCCipherBlob.Cipher, c + 97, 16);
  ULONG rv = SKF_ImportECCKeyPair(cont_, env);
  skfcrypto::secure_wipe(buf.data(), buf.size());
  return rv;
}

void Medium::close() {
  if (cont_) SKF_CloseContainer(cont_);
  if (app_) SKF_CloseApplication(app_);
  if (dev_) SKF_DisConnectDev(dev_);
  cont_ = app_ = dev_ = nullptr;
}

unsigned Medium::sign(const Bytes& msg, Bytes* sig) {
  if (!cont_) return SAR_INVALIDHANDLEERR;
  ECCPUBLICKEYBLOB pub;
  std::memset(&pub, 0, sizeof pub);
  pub.BitLen = 256;
  std::memcpy(pub.XCoordinate + 32, sign_pub_.data(), 32);
  std::memcpy(pub.YCoordinate + 32, sign_pub_.data() + 32, 32);
  HANDLE h = nullptr;
  ULONG rv = SKF_DigestInit(dev_, SGD_SM3, &pub, const_cast<unsigned char*>(kSignId), 16, &h);
  if (rv != SAR_OK) return rv;
  BYTE e[32];
  ULONG elen = sizeof e;
  rv = SKF_Digest(h, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), e, &elen);
  SKF_CloseHandle(h);
  if (rv != SAR_OK) return rv;
  ECCSIGNATUREBLOB s;
  if ((rv = SKF_ECCSignData(cont_, e, 32, &s)) != SAR_OK) return rv;
  sig->assign(64, 0);
  std::memcpy(sig->data(), s.r + 32, 32);
  std::memcpy(sig->data() + 32, s.s + 32, 32);
  return SAR_OK;
}

unsigned Medium::import_key(const Bytes& wrapped, void** key) {
  if (!cont_) return SAR_INVALIDHANDLEERR;
  if (wrapped.size() <= skfcrypto::sm2::kCipherOverhead || wrapped.size() > skfcrypto::sm2::kCipherOverhead + 64)
    return SAR_INDATALENERR;
  std::size_t c2 = wrapped.size() - skfcrypto::sm2::kCipherOverhead;
  Bytes buf(sizeof(ECCCIPHERBLOB) + c2, 0);
  auto* b = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
  std::memcpy(b->XCoordinate + 32, wrapped.data() + 1, 32);
  std::memcpy(b->YCoordinate + 32, wrapped.data() + 33, 32);
  std::memcpy(b->HASH, wrapped.data() + 65, 32);
  b->CipherLen = static_cast<ULONG>(c2);
  std::memcpy(b->Cipher, wrapped.data() + 97, c2);
  HANDLE h = nullptr;
  ULONG rv = SKF_ImportSessionKey(cont_, SGD_SM4_ECB, buf.data(), static_cast<ULONG>(buf.size()), &h);
  if (rv == SAR_OK) *key = h;
  return rv;
}

unsigned Medium::ecb(void* key, bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  BLOCKCIPHERPARAM p;
  std::memset(&p, 0, sizeof p);
  ULONG rv = encrypt ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p);
  if (rv != SAR_OK) return rv;
  ULONG olen = static_cast<ULONG>(len);
  rv = encrypt ? SKF_Encrypt(key, const_cast<BYTE*>(in), static_cast<ULONG>(len), out, &olen)
               : SKF_Decrypt(key, const_cast<BYTE*>(in), static_cast<ULONG>(len), out, &olen);
  if (rv == SAR_OK && olen != len) return SAR_FAIL;
  return rv;
}

void Medium::close_key(void* key) {
  if (key) SKF_CloseHandle(key);
}

unsigned Medium::random(std::uint8_t* out, std::size_t len) {
  if (!dev_) return SAR_INVALIDHANDLEERR;
  return SKF_GenRandom(dev_, out, static_cast<ULONG>(len));
}

}  // namespace zel
