// libzel for Windows, in process: settings, version, SM4 with key bytes and
// a medium stand-in without a network. What needs the platform or a real
// medium answers ZEL_ERR_UNSUPPORTED (see stubs.inc).
#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "modes.h"
#include "skfcrypto/sm4.h"
#include "skfcrypto/util.h"
#include "zel.h"

namespace skfcrypto {
// SecureZeroMemory is used because the compiler is not allowed to drop it, even when the memory is
// never read again.
void secure_wipe(void* p, std::size_t len) { SecureZeroMemory(p, len); }
}  // namespace skfcrypto

namespace {

// A function-local static, filled with these defaults on first use; ZEL_Custom overwrites entries
// or adds new ones.
std::map<std::string, std::string>& settings() {
  static std::map<std::string, std::string> s{{"UkeyType", "6"}, {"logLevel", "5"}, {"useInputCspInfo", "false"}};
  return s;
}
// ZEL_Init sets it and ZEL_Finish clears it, and ZEL_GetSPMInfo is the only function here that
// checks it.
bool g_inited = false;

// Copies at most n - 1 bytes and always adds a terminating NUL, so n must be at least 1; with n =
// 4 and "-win", three bytes are copied.
void put(char* dst, std::size_t n, const std::string& s) {
  std::size_t k = s.size() < n - 1 ? s.size() : n - 1;
  std::memcpy(dst, s.data(), k);
  dst[k] = '\0';
}

// Builds SM4 round keys from the raw key bytes and reverses them for decryption; the ecb lambda
// handles only whole 16-byte blocks, zel::sm4_modes builds the requested mode on top of it, and
// the round keys are wiped whatever the result.
unsigned soft_crypt(const unsigned char* key, ZEL_KEY_HANDLE handle, int mode, bool enc, const unsigned char* in,
                    unsigned inLen, unsigned char* out, unsigned* outLen) {
  if (handle) return ZEL_ERR_BAD_HANDLE;  // no key handles without a platform
  if (!key) return ZEL_ERR_PARAM;
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(key, rk);
  if (!enc) skfcrypto::sm4_reverse_round_keys(rk);
  auto ecb = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t len) -> unsigned {
    skfcrypto::sm4_ecb(rk, i, o, len / 16);
    return ZEL_OK;
  };
  unsigned rv = zel::sm4_modes(ecb, mode, enc, in, inLen, out, outLen);
  skfcrypto::secure_wipe(rk, sizeof rk);
  return rv;
}

}  // namespace

extern "C" {

ZEL_API unsigned int ZEL_Custom(const char* name, const char* value) {
  // Names longer than 64 bytes and values longer than 1024 bytes are refused, and setting an
  // existing name replaces its value.
  if (!name || !value || std::strlen(name) > 64 || std::strlen(value) > 1024) return ZEL_ERR_PARAM;
  settings()[name] = value;
  return ZEL_OK;
}
// A null value is a size query that stores the size with its NUL and returns ZEL_OK. A short
// buffer gets the same size and ZEL_ERR_BUFFER. On success *len leaves out the NUL, so for "6" a
// query gives 2 and a copy gives 1. An unknown name reads as the empty string.
ZEL_API unsigned int ZEL_GetCustom(const char* name, char* value, unsigned int* len) {
  if (!name || !len) return ZEL_ERR_PARAM;
  auto it = settings().find(name);
  std::string v = it == settings().end() ? std::string() : it->second;
  if (!value || *len < v.size() + 1) {
    *len = static_cast<unsigned>(v.size() + 1);
    return value ? ZEL_ERR_BUFFER : ZEL_OK;
  }
  std::memcpy(value, v.c_str(), v.size() + 1);
  *len = static_cast<unsigned>(v.size());
  return ZEL_OK;
}
ZEL_API unsigned int ZEL_SetKeyFilePath(const char* path) { return path && path[0] ? ZEL_OK : ZEL_ERR_PARAM; }
ZEL_API unsigned int ZEL_SetExceptionHandler(ZEL_EXCEPTION_HANDLER) { return ZEL_OK; }
ZEL_API unsigned int ZEL_Init(const CSPS_INFO* platform, const APP_INFO* app, const AUTH_INFO* auth) {
  if (!platform || !app || !auth) return ZEL_ERR_PARAM;
  // Initialisation succeeds only while UkeyType is still "6", so changing it through ZEL_Custom
  // makes ZEL_Init fail.
  if (settings()["UkeyType"] != "6") return ZEL_ERR_UNSUPPORTED;
  g_inited = true;
  return ZEL_OK;
}
ZEL_API unsigned int ZEL_Finish(void) {
  g_inited = false;
  return ZEL_OK;
}
ZEL_API unsigned int ZEL_GetSPMInfo(SPM_INFO* info) {
  if (!info) return ZEL_ERR_PARAM;
  if (!g_inited) return ZEL_ERR_NOT_INIT;
  std::memset(info, 0, sizeof *info);
  put(info->spmID, sizeof info->spmID, "IN-PROCESS");
  put(info->manufacturer, sizeof info->manufacturer, "skf-media project");
  put(info->gmt0016Version, sizeof info->gmt0016Version, "2012");
  return ZEL_OK;
}
ZEL_API unsigned int ZEL_EncryptUpdate(const unsigned char* key, ZEL_KEY_HANDLE handle, int mode, int,
                                       const unsigned char* in, unsigned int inLen, unsigned char* out,
                                       unsigned int* outLen) {
  return soft_crypt(key, handle, mode, true, in, inLen, out, outLen);
}
ZEL_API unsigned int ZEL_DecryptUpdate(const unsigned char* key, ZEL_KEY_HANDLE handle, int mode, int,
                                       const unsigned char* in, unsigned int inLen, unsigned char* out,
                                       unsigned int* outLen) {
  return soft_crypt(key, handle, mode, false, in, inLen, out, outLen);
}
// Lengths from 1 to 4096 are accepted, and BCryptGenRandom returns status 0 on success.
ZEL_API unsigned int ZEL_GenRandom(unsigned char* out, unsigned int len, int) {
  if (!out || len == 0 || len > 4096) return ZEL_ERR_PARAM;
  return BCryptGenRandom(nullptr, out, len, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 ? ZEL_OK : ZEL_ERR_CRYPTO;
}
ZEL_API unsigned int ZEL_GetSDKVersion(SDK_INFO* info) {
  if (!info) return ZEL_ERR_PARAM;
  std::memset(info, 0, sizeof *info);
  info->version.major = 1;
  put(info->version.revision, sizeof info->version.revision, "-win");
  put(info->manufacturer, sizeof info->manufacturer, "skf-media project");
  return ZEL_OK;
}
ZEL_API unsigned int ZEL_GetSDKInnerVersion(char* out, unsigned int* len) {
  const char* v = "zel-win-1.0.0";
  // The buffer needs at least 14 bytes, 13 characters and a NUL. Unlike ZEL_GetCustom, a short
  // buffer gives ZEL_ERR_PARAM and *len is left unchanged.
  if (!out || !len || *len < std::strlen(v) + 1) return ZEL_ERR_PARAM;
  std::strcpy(out, v);
  *len = static_cast<unsigned>(std::strlen(v));
  return ZEL_OK;
}
ZEL_API unsigned int ZELI_GetSEProvider(int* provider) {
  if (!provider) return ZEL_ERR_PARAM;
  *provider = std::atoi(settings()["UkeyType"].c_str());
  return ZEL_OK;
}
ZEL_API const char* ZEL_ErrMessage(unsigned int code) {
  switch (code) {
    case ZEL_OK: return "success";
    case ZEL_ERR_PARAM: return "bad parameter";
    case ZEL_ERR_NOT_INIT: return "not initialised";
    case ZEL_ERR_UNSUPPORTED: return "not offered by the in-process Windows SDK";
    case ZEL_ERR_BUFFER: return "output buffer too small";
    case ZEL_ERR_CRYPTO: return "decryption or padding check failed";
    case ZEL_ERR_BAD_HANDLE: return "bad key handle";
    default: return "unknown error";
  }
}
// The type text is required whenever p is non-null, but its content and the third argument are not
// used.
ZEL_API unsigned int ZEL_Free(void* p, const char* type, int) {
  if (!p) return ZEL_OK;
  if (!type) return ZEL_ERR_PARAM;
  std::free(p);  // nothing this build hands out holds further allocations
  return ZEL_OK;
}

#include "stubs.inc"

}  // extern "C"
