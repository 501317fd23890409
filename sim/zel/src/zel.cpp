// libzel: the platform SDK. Settings, the medium, the platform client and
// the exported calls. Nothing here logs a PIN, key, password or token.
#include "zel.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "medium.h"
#include "modes.h"
#include "skf.h"
#include "skfcrypto/sm2.h"
#include "skfcrypto/sm3.h"
#include "skfcrypto/sm4.h"
#include "skfcrypto/util.h"

using nlohmann::json;

namespace zel {
namespace {

constexpr const char* kInnerVersion = "zel-1.0.0";

struct Key {
  std::uint32_t magic = 0x5A454C4B;
  void* skf = nullptr;
  std::string tag;
  std::uint32_t sn = 0, len = 0;
};

struct State {
  std::mutex mu;
  std::map<std::string, std::string> settings{
      {"delUsedKek", "false"}, {"logDir", ""}, {"saveLog", "false"}, {"allowLogReport", "false"},
      {"allowMonitorReport", "false"}, {"allowWarningReport", "false"}, {"autoChooseSPM", "false"},
      {"logLevel", "5"}, {"showLog", "false"}, {"curlConnectTimeout", "10"}, {"curlTimeout", "30"},
      {"skfAppName", ""}, {"allowPubkey", "true"}, {"minSSLVersion", ""}, {"maxSSLVersion", ""},
      {"logHandleBuffLen", "4096"}, {"keyTemporaryCapacity", "256"}, {"authToken", ""},
      {"forwardServerAddr", ""}, {"UkeyType", "6"}, {"useHttps", "false"}, {"accountPolicy", ""},
      {"packageName", ""}, {"logDumpMaxCount", "3"}, {"useInputCspInfo", "false"}, {"dnsSelf", "false"},
      {"dnsTimeoutMS", "3000"}, {"curlTryConnect", "true"}, {"curlTryConnectTimeout", "2"},
      {"curlTryConnectPeriod", "30"}};
  std::string key_dir = "/etc/HalcyonUKey";
  ZEL_EXCEPTION_HANDLER handler = nullptr;
  bool inited = false;
  CSPS_INFO csps{};
  APP_INFO app{};
  Medium medium;
  std::set<Key*> keys;
  std::string challenge_id;
  Bytes challenge;
  std::string token;  // the latest network token, for the calls that take none
};

State& st() {
  static State s;
  return s;
}

std::string text(const char* p, std::size_t n) { return p ? std::string(p, strnlen(p, n)) : std::string(); }

void put(char* dst, std::size_t n, const std::string& s) {
  std::size_t k = s.size() < n - 1 ? s.size() : n - 1;
  std::memcpy(dst, s.data(), k);
  dst[k] = '\0';
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
bool unhex(const std::string& s, Bytes* out) {
  if (s.size() % 2) return false;
  out->assign(s.size() / 2, 0);
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    (*out)[i / 2] = static_cast<std::uint8_t>((*out)[i / 2] << 4 | v);
  }
  return true;
}

long setting_long(State& s, const char* name, long def) {
  const std::string& v = s.settings[name];
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return end && *end == '\0' && !v.empty() && n >= 0 ? n : def;
}

std::string base_url(State& s, const CSPS_INFO* c) {
  std::string host = c ? text(c->IP, sizeof c->IP) : std::string();
  unsigned port = c ? c->Port : 18000;
  if (host.empty()) host = "127.0.0.1";
  bool https = s.settings["useHttps"] == "true";
  std::string url = (https ? "https://" : "http://") + host;
  if (port) url += ":" + std::to_string(port);
  return url;
}

std::size_t collect(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* out = static_cast<std::string*>(ud);
  if (out->size() + size * n > (4u << 20)) return 0;  // an answer this big is not ours
  out->append(p, size * n);
  return size * n;
}

// One call to the platform. The platform's own code comes back as it was
// given; transport trouble is ZEL_ERR_NETWORK.
unsigned call(State& s, const CSPS_INFO* c, const char* path, const json* body, const std::string& token, json* answer) {
  CURL* h = curl_easy_init();
  if (!h) return ZEL_ERR_MEMORY;
  std::string url = base_url(s, c) + path, in, payload = body ? body->dump() : std::string();
  struct curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string auth;
  if (!token.empty()) {
    auth = "Authorization: Bearer " + token;
    hdr = curl_slist_append(hdr, auth.c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, setting_long(s, "curlConnectTimeout", 10));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, setting_long(s, "curlTimeout", 30));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &in);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(hdr);
  curl_easy_cleanup(h);
  skfcrypto::secure_wipe(auth.data(), auth.size());
  if (rc != CURLE_OK) return ZEL_ERR_NETWORK;
  json j = json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("code") || !j["code"].is_number_unsigned()) return ZEL_ERR_PROTOCOL;
  unsigned code = j["code"].get<unsigned>();
  if (code != 0) return code;
  *answer = std::move(j);
  return ZEL_OK;
}

template <class T>
bool get(const json& j, const char* k, T* out) {
  auto it = j.find(k);
  if (it == j.end()) return false;
  try {
    *out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

unsigned need_init(State& s) { return s.inited && s.medium.is_open() ? ZEL_OK : ZEL_ERR_NOT_INIT; }
unsigned need_token(const char* token) { return token && token[0] ? ZEL_OK : ZEL_ERR_NO_TOKEN; }

// Turns a delivered key into a key handle on the medium.
unsigned take_key(State& s, const json& j, ZEL_KEY_HANDLE* out) {
  std::string w, tag;
  Bytes wrapped;
  std::uint32_t sn = 0, len = 0;
  if (!get(j, "wrapped", &w) || !get(j, "keyTag", &tag) || !get(j, "keySN", &sn) || !get(j, "keyLen", &len) ||
      !unhex(w, &wrapped) || tag.size() > 127)
    return ZEL_ERR_PROTOCOL;
  void* h = nullptr;
  if (s.medium.import_key(wrapped, &h) != SAR_OK) return ZEL_ERR_MEDIUM;
  Key* k = new (std::nothrow) Key;
  if (!k) {
    s.medium.close_key(h);
    return ZEL_ERR_MEMORY;
  }
  k->skf = h;
  k->tag = tag;
  k->sn = sn;
  k->len = len;
  s.keys.insert(k);
  *out = k;
  return ZEL_OK;
}

Key* key_of(State& s, ZEL_KEY_HANDLE h) {
  auto* k = static_cast<Key*>(h);
  return h && s.keys.count(k) ? k : nullptr;
}

json member_json(const APP_INFO& a) {
  return {{"appType", static_cast<std::uint32_t>(a.appType)}, {"appAccount", text(a.appAccount, sizeof a.appAccount)},
          {"cspID", text(a.cspID, sizeof a.cspID)}};
}
bool members_json(const GROUP_MEMBERS* m, json* out) {
  *out = json::array();
  if (!m) return true;
  if (m->groupMembersCnt < 0 || m->groupMembersCnt > 1000 || (m->groupMembersCnt > 0 && !m->groupMembers)) return false;
  for (int i = 0; i < m->groupMembersCnt; i++) out->push_back(member_json(m->groupMembers[i]));
  return true;
}

// SM4 with the chaining and padding of `mode`, on the medium for a key
// handle, in software for key bytes.
unsigned crypt(State& s, const unsigned char* keybytes, ZEL_KEY_HANDLE handle, int mode, bool enc,
               const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen) {
  Key* k = nullptr;
  if (handle) {
    if (!(k = key_of(s, handle))) return ZEL_ERR_BAD_HANDLE;
  } else if (!keybytes) {
    return ZEL_ERR_PARAM;
  }
  std::uint32_t rk[32];
  if (!k) {
    skfcrypto::sm4_key_schedule(keybytes, rk);
    if (!enc) skfcrypto::sm4_reverse_round_keys(rk);
  }
  auto ecb = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t len) -> unsigned {
    if (k) return s.medium.ecb(k->skf, enc, i, o, len) == SAR_OK ? ZEL_OK : ZEL_ERR_MEDIUM;
    skfcrypto::sm4_ecb(rk, i, o, len / 16);
    return ZEL_OK;
  };
  unsigned rv = sm4_modes(ecb, mode, enc, in, inLen, out, outLen);
  skfcrypto::secure_wipe(rk, sizeof rk);
  return rv;
}

unsigned copy_token(const std::string& t, char* out, unsigned* len) {
  if (!out || !len) return ZEL_ERR_PARAM;
  if (*len < t.size() + 1) {
    *len = static_cast<unsigned>(t.size() + 1);
    return ZEL_ERR_BUFFER;
  }
  std::memcpy(out, t.c_str(), t.size() + 1);
  *len = static_cast<unsigned>(t.size());
  return ZEL_OK;
}

unsigned auth1(State& s, std::string* tag, unsigned* sn) {
  json body{{"appType", static_cast<std::uint32_t>(s.app.appType)}, {"appAccount", text(s.app.appAccount, sizeof s.app.appAccount)},
            {"cspID", text(s.app.cspID, sizeof s.app.cspID)}};
  json ans;
  unsigned rv = call(s, &s.csps, "/v1/auth/challenge", &body, "", &ans);
  if (rv) return rv;
  std::string id, ch;
  if (!get(ans, "challengeId", &id) || !get(ans, "challenge", &ch) || !unhex(ch, &s.challenge) ||
      s.challenge.size() != 32)
    return ZEL_ERR_PROTOCOL;
  s.challenge_id = id;
  if (tag) get(ans, "keyTag", tag);
  if (sn) get(ans, "keySN", sn);
  return ZEL_OK;
}

unsigned auth2(State& s, char* token, unsigned* tokenLen, unsigned* seconds) {
  if (s.challenge_id.empty()) return ZEL_ERR_PARAM;
  Bytes sig;
  if (s.medium.sign(s.challenge, &sig) != SAR_OK) return ZEL_ERR_MEDIUM;
  json body{{"challengeId", s.challenge_id}, {"spmID", s.medium.spm_id()}, {"signPub", hex(s.medium.sign_pub())},
            {"encPub", hex(s.medium.enc_pub())}, {"signature", hex(sig)}};
  s.challenge_id.clear();
  json ans;
  unsigned rv = call(s, &s.csps, "/v1/auth/response", &body, "", &ans);
  if (rv) return rv;
  std::string t;
  unsigned secs = 0;
  if (!get(ans, "token", &t) || !get(ans, "validSeconds", &secs)) return ZEL_ERR_PROTOCOL;
  if ((rv = copy_token(t, token, tokenLen)) != ZEL_OK) return rv;
  if (seconds) *seconds = secs;
  s.token = t;
  return ZEL_OK;
}

unsigned user_call(State& s, const char* path, const CSPS_INFO* c, const char* accountType, const char* account,
                   const char* passwd, const unsigned char* pubkey, unsigned pubkeyLen, char* userToken,
                   unsigned* userTokenLen) {
  if (!account || !passwd || !userToken || !userTokenLen || !accountType) return ZEL_ERR_PARAM;
  if (std::strcmp(accountType, "username") != 0) return ZEL_ERR_UNSUPPORTED;
  if (!pubkey || pubkeyLen != 64 || !account[0] || !passwd[0] || std::strlen(passwd) > 64) return ZEL_ERR_PARAM;
  if (!skfcrypto::sm2::public_key_valid(pubkey)) return ZEL_ERR_PARAM;
  std::size_t pl = std::strlen(passwd);
  Bytes cipher(skfcrypto::sm2::kCipherOverhead + pl);
  std::uint8_t k[32];
  bool ok = false;
  for (int i = 0; i < 8 && !ok; i++)
    ok = skfcrypto::random_bytes(k, 32) &&
         skfcrypto::sm2::encrypt(pubkey, k, reinterpret_cast<const std::uint8_t*>(passwd), pl, cipher.data()) ==
             skfcrypto::sm2::CryptStatus::kOk;
  skfcrypto::secure_wipe(k, sizeof k);
  if (!ok) return ZEL_ERR_CRYPTO;
  json body{{"account", std::string(account)}, {"password", hex(cipher)}};
  json ans;
  unsigned rv = call(s, c ? c : &s.csps, path, &body, "", &ans);
  if (rv) return rv;
  std::string t;
  if (!get(ans, "userToken", &t)) return ZEL_ERR_PROTOCOL;
  return copy_token(t, userToken, userTokenLen);
}

}  // namespace
}  // namespace zel

using namespace zel;

#define LOCK State& s = st(); std::lock_guard<std::mutex> guard_(s.mu)

extern "C" {

ZEL_API unsigned int ZEL_Custom(const char* name, const char* value) {
  if (!name || !value || std::strlen(name) > 64 || std::strlen(value) > 1024) return ZEL_ERR_PARAM;
  LOCK;
  std::string n = name == std::string("dnsTimeout") ? "dnsTimeoutMS" : name;
  s.settings[n] = value;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_GetCustom(const char* name, char* value, unsigned int* len) {
  if (!name || !len) return ZEL_ERR_PARAM;
  LOCK;
  std::string n = name == std::string("dnsTimeout") ? "dnsTimeoutMS" : name;
  auto it = s.settings.find(n);
  if (it == s.settings.end()) return ZEL_ERR_PARAM;
  std::string v = it->second;
  if (n == "authToken") v = s.token;
  if (!value || *len < v.size() + 1) {
    *len = static_cast<unsigned>(v.size() + 1);
    return value ? ZEL_ERR_BUFFER : ZEL_OK;
  }
  std::memcpy(value, v.c_str(), v.size() + 1);
  *len = static_cast<unsigned>(v.size());
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_SetKeyFilePath(const char* path) {
  if (!path || !path[0] || std::strlen(path) > 255) return ZEL_ERR_PARAM;
  LOCK;
  s.key_dir = path;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_SetExceptionHandler(ZEL_EXCEPTION_HANDLER handler) {
  LOCK;
  s.handler = handler;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_Init(const CSPS_INFO* platform, const APP_INFO* app, const AUTH_INFO* auth) {
  if (!platform || !app || !auth) return ZEL_ERR_PARAM;
  LOCK;
  s.inited = false;
  if (s.settings["UkeyType"] != "6") return ZEL_ERR_UNSUPPORTED;
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  s.csps = *platform;
  s.app = *app;
  std::string pin = text(auth->authData, sizeof auth->authData);
  std::string app_name = s.settings["skfAppName"].empty() ? "ZELAPP" : s.settings["skfAppName"];
  unsigned rv = s.medium.open(s.key_dir, app_name, pin);
  skfcrypto::secure_wipe(pin.data(), pin.size());
  if (rv != SAR_OK) return ZEL_ERR_MEDIUM;
  json ans, body = json::object();
  if ((rv = call(s, &s.csps, "/v1/probe", &body, "", &ans)) != ZEL_OK) return rv;
  s.inited = true;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_Finish(void) {
  LOCK;
  for (Key* k : s.keys) {
    s.medium.close_key(k->skf);
    delete k;
  }
  s.keys.clear();
  s.medium.close();
  s.inited = false;
  skfcrypto::secure_wipe(s.token.data(), s.token.size());
  s.token.clear();
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_GetSPMInfo(SPM_INFO* info) {
  if (!info) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  std::memset(info, 0, sizeof *info);
  put(info->spmID, sizeof info->spmID, s.medium.spm_id());
  put(info->manufacturer, sizeof info->manufacturer, s.medium.manufacturer());
  put(info->issuer, sizeof info->issuer, s.medium.issuer());
  put(info->gmt0016Version, sizeof info->gmt0016Version, "2012");
  return ZEL_OK;
}

ZEL_API unsigned int ZELI_Auth1(char keyTag[128], unsigned int* keySN, unsigned char randomB[32]) {
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  std::string tag;
  unsigned sn = 0;
  unsigned rv = auth1(s, &tag, &sn);
  if (rv) return rv;
  if (keyTag) put(keyTag, 128, tag);
  if (keySN) *keySN = sn;
  if (randomB) std::memcpy(randomB, s.challenge.data(), 32);
  return ZEL_OK;
}

ZEL_API unsigned int ZELI_Auth2(char* token, unsigned int* tokenLen, unsigned int* validSeconds) {
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  return auth2(s, token, tokenLen, validSeconds);
}

ZEL_API unsigned int ZEL_Auth(char* token, unsigned int* tokenLen, unsigned int* validSeconds) {
  if (!token || !tokenLen) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  if (unsigned rv = auth1(s, nullptr, nullptr)) return rv;
  return auth2(s, token, tokenLen, validSeconds);
}

ZEL_API unsigned int ZELN_Auth_pubkey(char* token, unsigned int* tokenLen, unsigned int* validSeconds) {
  return ZEL_Auth(token, tokenLen, validSeconds);
}

ZEL_API unsigned int ZEL_ApplyKeyWithSessionID(const char* token, int businessType, const APP_INFO* peer,
                                               const char* sessionID, int role, unsigned int keyLen,
                                               ZEL_KEY_HANDLE* key) {
  if (!peer || !sessionID || !key || strnlen(sessionID, 65) > 64 || !sessionID[0]) return ZEL_ERR_PARAM;
  if (businessType < 1 || businessType > 4 || role < 0 || role > 1 || keyLen < 16 || keyLen > 64) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  json body{{"sessionId", std::string(sessionID)}, {"businessType", businessType}, {"role", role}, {"keyLen", keyLen},
            {"peerAppType", static_cast<std::uint32_t>(peer->appType)}, {"peerAccount", text(peer->appAccount, sizeof peer->appAccount)},
            {"peerCspID", text(peer->cspID, sizeof peer->cspID)}};
  json ans;
  if (unsigned rv = call(s, &s.csps, "/v1/keys/session", &body, token, &ans)) return rv;
  return take_key(s, ans, key);
}

ZEL_API unsigned int ZELN_ApplyKeyWithSessionID_pubkey(const char* token, int businessType, const APP_INFO* peer,
                                                       const char* sessionID, int role, unsigned int keyLen,
                                                       ZEL_KEY_HANDLE* key) {
  return ZEL_ApplyKeyWithSessionID(token, businessType, peer, sessionID, role, keyLen, key);
}

ZEL_API unsigned int ZEL_ApplyKeyWithKeyID(const char* token, const KEY_ID* keyID, const KEY_AUTH_INFO* auth,
                                           ZEL_KEY_HANDLE* key) {
  (void)auth;  // access is decided by the platform from the token's account
  if (!keyID || !key) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  json body{{"keyTag", text(keyID->keyTag, sizeof keyID->keyTag)}, {"keySN", static_cast<std::uint32_t>(keyID->keySN)}};
  json ans;
  if (unsigned rv = call(s, &s.csps, "/v1/keys/byid", &body, token, &ans)) return rv;
  return take_key(s, ans, key);
}

ZEL_API unsigned int ZELN_ApplyKeyWithKeyID_pubkey(const char* token, const KEY_ID* keyID, const KEY_AUTH_INFO* auth,
                                                   ZEL_KEY_HANDLE* key) {
  return ZEL_ApplyKeyWithKeyID(token, keyID, auth, key);
}

ZEL_API unsigned int ZEL_GetAvailableSPMKey(int, KEY_ID*, ZEL_KEY_HANDLE*) { return ZEL_ERR_UNSUPPORTED; }

ZEL_API unsigned int ZEL_GetKeyID(ZEL_KEY_HANDLE handle, KEY_ID* keyID) {
  if (!keyID) return ZEL_ERR_PARAM;
  LOCK;
  Key* k = key_of(s, handle);
  if (!k) return ZEL_ERR_BAD_HANDLE;
  std::memset(keyID, 0, sizeof *keyID);
  put(keyID->keyTag, sizeof keyID->keyTag, k->tag);
  keyID->keySN = k->sn;
  keyID->keyLen = k->len;
  return ZEL_OK;
}

// The platform wraps the key once more, to a key pair made for this call
// only, so the clear key appears nowhere but in the caller's buffer.
ZEL_API unsigned int ZEL_ExportKey(ZEL_KEY_HANDLE handle, unsigned char* out, unsigned int* len) {
  if (!len) return ZEL_ERR_PARAM;
  LOCK;
  Key* k = key_of(s, handle);
  if (!k) return ZEL_ERR_BAD_HANDLE;
  if (!out || *len < k->len) {
    *len = k->len;
    return out ? ZEL_ERR_BUFFER : ZEL_OK;
  }
  if (s.token.empty()) return ZEL_ERR_NO_TOKEN;
  namespace sm2 = skfcrypto::sm2;
  std::uint8_t d[32], pub[64], red[32];
  for (;;) {
    if (!skfcrypto::random_bytes(d, 32)) return ZEL_ERR_CRYPTO;
    sm2::reduce_once_mod_n(d, red);
    if (std::memcmp(red, d, 32) == 0 && sm2::derive_public(d, pub)) break;
  }
  json body{{"keyTag", k->tag}, {"exportPub", hex(pub, 64)}}, ans;
  unsigned rv = call(s, &s.csps, "/v1/keys/export", &body, s.token, &ans);
  std::string w;
  Bytes wrapped;
  if (rv == ZEL_OK && (!get(ans, "wrapped", &w) || !unhex(w, &wrapped) || wrapped.size() != sm2::kCipherOverhead + k->len))
    rv = ZEL_ERR_PROTOCOL;
  if (rv == ZEL_OK) {
    Bytes clear(k->len);
    if (sm2::decrypt(d, wrapped.data(), wrapped.size(), clear.data()) != sm2::CryptStatus::kOk) {
      rv = ZEL_ERR_CRYPTO;
    } else {
      std::memcpy(out, clear.data(), k->len);
      *len = k->len;
    }
    skfcrypto::secure_wipe(clear.data(), clear.size());
  }
  skfcrypto::secure_wipe(d, sizeof d);
  return rv;
}

ZEL_API unsigned int ZEL_DestoryKey(ZEL_KEY_HANDLE handle) {
  LOCK;
  Key* k = key_of(s, handle);
  if (!k) return ZEL_ERR_BAD_HANDLE;
  s.keys.erase(k);
  s.medium.close_key(k->skf);
  k->magic = 0;
  delete k;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_CreateGroupAndApplyKey(const char* token, unsigned int keyLen, const GROUP_MEMBERS* members,
                                                char groupID[64], ZEL_KEY_HANDLE* key) {
  json ms;
  if (!groupID || !key || keyLen < 16 || keyLen > 64 || !members_json(members, &ms)) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  json body{{"keyLen", keyLen}, {"members", ms}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/groups/createAndApply", &body, token, &ans)) return rv;
  std::string gid;
  if (!get(ans, "groupID", &gid) || gid.size() > 63) return ZEL_ERR_PROTOCOL;
  if (unsigned rv = take_key(s, ans, key)) return rv;
  put(groupID, 64, gid);
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_ApplyKeyWithGroupID(const char* token, const char* groupID, ZEL_KEY_HANDLE* key) {
  if (!groupID || !key || !groupID[0] || strnlen(groupID, 64) > 63) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  json body{{"groupID", std::string(groupID)}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/groups/key", &body, token, &ans)) return rv;
  return take_key(s, ans, key);
}

ZEL_API unsigned int ZELN_ApplyKeyWithGroupID_pubkey(const char* token, const char* groupID, ZEL_KEY_HANDLE* key) {
  return ZEL_ApplyKeyWithGroupID(token, groupID, key);
}

ZEL_API unsigned int ZEL_CreateGroup(const char* token, const char* alias, const GROUP_MEMBERS* members,
                                     char groupID[64]) {
  json ms;
  if (!groupID || (alias && strnlen(alias, 17) > 16) || !members_json(members, &ms)) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body{{"name", alias ? std::string(alias) : std::string()}, {"members", ms}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/groups/create", &body, token, &ans)) return rv;
  std::string gid;
  if (!get(ans, "groupID", &gid) || gid.size() > 63) return ZEL_ERR_PROTOCOL;
  put(groupID, 64, gid);
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_FindGroups(const char* token, const char* kind, GROUP_INFOS** groups) {
  if (!kind || !groups) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body{{"kind", std::string(kind)}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/groups/find", &body, token, &ans)) return rv;
  if (!ans.contains("groups") || !ans["groups"].is_array()) return ZEL_ERR_PROTOCOL;
  auto& list = ans["groups"];
  auto* g = static_cast<GROUP_INFOS*>(std::calloc(1, sizeof(GROUP_INFOS)));
  if (!g) return ZEL_ERR_MEMORY;
  if (!list.empty() && !(g->groupInfoList = static_cast<GROUP_INFO*>(std::calloc(list.size(), sizeof(GROUP_INFO))))) {
    std::free(g);
    return ZEL_ERR_MEMORY;
  }
  for (auto& e : list) {
    GROUP_INFO& gi = g->groupInfoList[g->groupCnt++];
    std::string v;
    if (get(e, "groupID", &v)) put(gi.groupID, sizeof gi.groupID, v);
    if (get(e, "createTime", &v)) put(gi.createTime, sizeof gi.createTime, v);
    if (get(e, "name", &v)) put(gi.groupName, sizeof gi.groupName, v);
  }
  *groups = g;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_DeleteGroup(const char* token, const char* groupID) {
  if (!groupID) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body{{"groupID", std::string(groupID)}}, ans;
  return call(s, &s.csps, "/v1/groups/delete", &body, token, &ans);
}

ZEL_API unsigned int ZEL_UpdateGroupMembers(const char* token, const char* groupID, int op, const GROUP_MEMBERS* members) {
  json ms;
  if (!groupID || !members || (op != 0 && op != 1) || !members_json(members, &ms)) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body{{"groupID", std::string(groupID)}, {"op", op == 0 ? "add" : "reduce"}, {"members", ms}}, ans;
  return call(s, &s.csps, "/v1/groups/updateMembers", &body, token, &ans);
}

ZEL_API unsigned int ZEL_InquireGroupMembers(const char* token, const char* groupID, GROUP_MEMBERS** members) {
  if (!groupID || !members) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body{{"groupID", std::string(groupID)}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/groups/members", &body, token, &ans)) return rv;
  if (!ans.contains("members") || !ans["members"].is_array()) return ZEL_ERR_PROTOCOL;
  auto& list = ans["members"];
  auto* m = static_cast<GROUP_MEMBERS*>(std::calloc(1, sizeof(GROUP_MEMBERS)));
  if (!m) return ZEL_ERR_MEMORY;
  if (!list.empty() && !(m->groupMembers = static_cast<APP_INFO*>(std::calloc(list.size(), sizeof(APP_INFO))))) {
    std::free(m);
    return ZEL_ERR_MEMORY;
  }
  for (auto& e : list) {
    APP_INFO& a = m->groupMembers[m->groupMembersCnt++];
    std::string v;
    std::uint32_t at = 0;  // records are packed: no references into them
    get(e, "appType", &at);
    a.appType = at;
    if (get(e, "appAccount", &v)) put(a.appAccount, sizeof a.appAccount, v);
    if (get(e, "cspID", &v)) put(a.cspID, sizeof a.cspID, v);
  }
  *members = m;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_GroupExtraRestrict(const char* token, const char* groupID, int set, GROUP_RESTRICT* r) {
  if (!groupID || !r || (set != 0 && set != 1)) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body{{"groupID", std::string(groupID)}, {"set", set}};
  if (set) {
    body["applyCnt"] = static_cast<std::int32_t>(r->applyCnt);
    body["lastTime"] = text(r->lastTime, sizeof r->lastTime);
  }
  json ans;
  if (unsigned rv = call(s, &s.csps, "/v1/groups/restrict", &body, token, &ans)) return rv;
  std::string last;
  std::int32_t cnt = 0;
  if (!get(ans, "applyCnt", &cnt) || !get(ans, "lastTime", &last)) return ZEL_ERR_PROTOCOL;
  r->applyCnt = cnt;
  put(r->lastTime, sizeof r->lastTime, last);
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_InquireApplyRecordsWithGroupID(const char* token, const char* groupID, int filter,
                                                        APPLY_RECORDS** records) {
  if (!groupID || !records || filter < 0 || filter > 2) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body{{"groupID", std::string(groupID)}, {"filter", filter}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/groups/applyRecords", &body, token, &ans)) return rv;
  if (!ans.contains("records") || !ans["records"].is_array()) return ZEL_ERR_PROTOCOL;
  auto& list = ans["records"];
  auto* r = static_cast<APPLY_RECORDS*>(std::calloc(1, sizeof(APPLY_RECORDS)));
  if (!r) return ZEL_ERR_MEMORY;
  if (!list.empty() && !(r->applyRecordList = static_cast<APPLY_RECORD*>(std::calloc(list.size(), sizeof(APPLY_RECORD))))) {
    std::free(r);
    return ZEL_ERR_MEMORY;
  }
  for (auto& e : list) {
    APPLY_RECORD& a = r->applyRecordList[r->recordCnt++];
    std::string v;
    std::uint32_t at = 0;
    get(e, "appType", &at);
    a.appInfo.appType = at;
    if (get(e, "appAccount", &v)) put(a.appInfo.appAccount, sizeof a.appInfo.appAccount, v);
    if (get(e, "cspID", &v)) put(a.appInfo.cspID, sizeof a.appInfo.cspID, v);
    if (get(e, "applyTime", &v)) put(a.applyTime, sizeof a.applyTime, v);
  }
  *records = r;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_EncryptUpdate(const unsigned char* key, ZEL_KEY_HANDLE handle, int mode, int,
                                       const unsigned char* in, unsigned int inLen, unsigned char* out,
                                       unsigned int* outLen) {
  LOCK;
  return crypt(s, key, handle, mode, true, in, inLen, out, outLen);
}

ZEL_API unsigned int ZEL_DecryptUpdate(const unsigned char* key, ZEL_KEY_HANDLE handle, int mode, int,
                                       const unsigned char* in, unsigned int inLen, unsigned char* out,
                                       unsigned int* outLen) {
  LOCK;
  return crypt(s, key, handle, mode, false, in, inLen, out, outLen);
}

// Wrapped form: "ZW1" || keyTag (32 hex characters) || SM4-CBC-PKCS7.
ZEL_API unsigned int ZEL_EncryptWithWrap(int, const char* serverID, const unsigned char* in, unsigned int inLen,
                                         unsigned char* out, unsigned int* outLen) {
  if (!serverID || !serverID[0] || strnlen(serverID, 64) > 63 || !in || !inLen || !out || !outLen) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  if (s.token.empty()) return ZEL_ERR_NO_TOKEN;
  json body{{"serverID", std::string(serverID)}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/keys/wrap", &body, s.token, &ans)) return rv;
  ZEL_KEY_HANDLE h = nullptr;
  if (unsigned rv = take_key(s, ans, &h)) return rv;
  Key* k = static_cast<Key*>(h);
  unsigned rv = ZEL_OK;
  if (k->tag.size() != 32) rv = ZEL_ERR_PROTOCOL;
  unsigned need = 3 + 32 + (inLen / 16 + 1) * 16;
  if (rv == ZEL_OK && *outLen < need) {
    *outLen = need;
    rv = ZEL_ERR_BUFFER;
  }
  if (rv == ZEL_OK) {
    std::memcpy(out, "ZW1", 3);
    std::memcpy(out + 3, k->tag.data(), 32);
    unsigned clen = *outLen - 35;
    rv = crypt(s, nullptr, h, 0x11, true, in, inLen, out + 35, &clen);
    if (rv == ZEL_OK) *outLen = 35 + clen;
  }
  s.keys.erase(k);
  s.medium.close_key(k->skf);
  delete k;
  return rv;
}

ZEL_API unsigned int ZEL_DecryptWithWrap(int, const unsigned char* in, unsigned int inLen, unsigned char* out,
                                         unsigned int* outLen) {
  if (!in || !out || !outLen || inLen < 35 + 16 || std::memcmp(in, "ZW1", 3) != 0) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  if (s.token.empty()) return ZEL_ERR_NO_TOKEN;
  json body{{"keyTag", std::string(reinterpret_cast<const char*>(in) + 3, 32)}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/keys/byid", &body, s.token, &ans)) return rv;
  ZEL_KEY_HANDLE h = nullptr;
  if (unsigned rv = take_key(s, ans, &h)) return rv;
  Key* k = static_cast<Key*>(h);
  unsigned rv = crypt(s, nullptr, h, 0x11, false, in + 35, inLen - 35, out, outLen);
  s.keys.erase(k);
  s.medium.close_key(k->skf);
  delete k;
  return rv;
}

ZEL_API unsigned int ZEL_GenRandom(unsigned char* out, unsigned int len, int allowSoftware) {
  if (!out || len == 0 || len > 4096) return ZEL_ERR_PARAM;
  LOCK;
  if (s.medium.is_open() && s.medium.random(out, len) == SAR_OK) return ZEL_OK;
  if (!allowSoftware) return s.medium.is_open() ? ZEL_ERR_MEDIUM : ZEL_ERR_NOT_INIT;
  return skfcrypto::random_bytes(out, len) ? ZEL_OK : ZEL_ERR_CRYPTO;
}

ZEL_API unsigned int ZEL_Digest(ZEL_KEY_HANDLE handle, const unsigned char* key, const unsigned char* in,
                                unsigned int inLen, unsigned char* out, unsigned int* outLen) {
  if ((!in && inLen) || !out || !outLen) return ZEL_ERR_PARAM;
  if (*outLen < 32) {
    *outLen = 32;
    return ZEL_ERR_BUFFER;
  }
  std::uint8_t d[32];
  skfcrypto::sm3(in, inLen, d);
  LOCK;
  if (handle || key) {
    unsigned n = 32;
    if (unsigned rv = crypt(s, key, handle, 0x00, true, d, 32, out, &n)) return rv;
  } else {
    std::memcpy(out, d, 32);
  }
  *outLen = 32;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_CalcKeyAuthMAC(const unsigned char* key, ZEL_KEY_HANDLE handle, const char* serverID,
                                        const unsigned char random[2], const unsigned char* hash,
                                        unsigned char authMAC[4]) {
  if (!serverID || !random || !authMAC || (!key && !handle) || strnlen(serverID, 64) > 63) return ZEL_ERR_PARAM;
  std::string data(serverID);
  data.append(reinterpret_cast<const char*>(random), 2);
  if (hash) data.append(reinterpret_cast<const char*>(hash), 2);
  unsigned char out[32];
  unsigned n = sizeof out;
  unsigned rv = ZEL_Digest(handle, key, reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<unsigned>(data.size()), out, &n);
  if (rv == ZEL_OK) std::memcpy(authMAC, out, 4);
  return rv;
}

ZEL_API unsigned int ZEL_GetPlatformPublicKey(const CSPS_INFO* platform, unsigned char* pubkey, unsigned int* len) {
  if (!pubkey || !len) return ZEL_ERR_PARAM;
  if (*len < 64) {
    *len = 64;
    return ZEL_ERR_BUFFER;
  }
  LOCK;
  json ans;
  if (unsigned rv = call(s, platform ? platform : &s.csps, "/v1/platform/pubkey", nullptr, "", &ans)) return rv;
  std::string h;
  Bytes b;
  if (!get(ans, "pubkey", &h) || !unhex(h, &b) || b.size() != 64) return ZEL_ERR_PROTOCOL;
  std::memcpy(pubkey, b.data(), 64);
  *len = 64;
  return ZEL_OK;
}

ZEL_API unsigned int ZELN_ExportPubkey(int sign, unsigned char* out, unsigned int* len) {
  if (!out || !len) return ZEL_ERR_PARAM;
  if (*len < 64) {
    *len = 64;
    return ZEL_ERR_BUFFER;
  }
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  const Bytes& p = sign ? s.medium.sign_pub() : s.medium.enc_pub();
  std::memcpy(out, p.data(), 64);
  *len = 64;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_UserRegister(const CSPS_INFO* platform, const char* accountType, const char* account,
                                      const char* passwd, const USER_VERIFICATION_INFO*, const unsigned char* pubkey,
                                      unsigned int pubkeyLen, char* userToken, unsigned int* userTokenLen) {
  LOCK;
  return user_call(s, "/v1/users/register", platform, accountType, account, passwd, pubkey, pubkeyLen, userToken,
                   userTokenLen);
}

ZEL_API unsigned int ZEL_UserLogin(const CSPS_INFO* platform, const char* accountType, const char* account,
                                   const char* passwd, const USER_VERIFICATION_INFO*, const unsigned char* pubkey,
                                   unsigned int pubkeyLen, char* userToken, unsigned int* userTokenLen) {
  LOCK;
  return user_call(s, "/v1/users/login", platform, accountType, account, passwd, pubkey, pubkeyLen, userToken,
                   userTokenLen);
}

ZEL_API unsigned int ZEL_UserTokenCheck(const CSPS_INFO* platform, const char* userToken) {
  if (!userToken || !userToken[0]) return ZEL_ERR_NO_TOKEN;
  LOCK;
  json body{{"userToken", std::string(userToken)}}, ans;
  return call(s, platform ? platform : &s.csps, "/v1/users/check", &body, "", &ans);
}

ZEL_API unsigned int ZEL_ProbePlatform(const CSPS_INFO* platform, char* address, unsigned int* len) {
  if (!address || !len) return ZEL_ERR_PARAM;
  LOCK;
  json body = json::object(), ans;
  const CSPS_INFO* c = platform ? platform : &s.csps;
  if (unsigned rv = call(s, c, "/v1/probe", &body, "", &ans)) return rv;
  return copy_token(base_url(s, c), address, len);
}

ZEL_API unsigned int ZELN_Test(int item) {
  if (item != 1) return ZEL_ERR_UNSUPPORTED;
  char addr[128];
  unsigned len = sizeof addr;
  return ZEL_ProbePlatform(nullptr, addr, &len);
}

ZEL_API unsigned int ZEL_Unbind(const char*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZELN_ReportPubkey(const char*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZELN_CheckSPMKey(unsigned int, long, unsigned int*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZELN_ReportKeySN(const char*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_GetSPMKeyInfo(SPM_KEY_INFO*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_FillKey(const char*, int, const FILLKEY_ITEM*, const CSPS_INFO*, int*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_ReFillKey(const char*, int, int, int*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_UserUnRegister(const CSPS_INFO*, const char*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_UserGetInfo(const CSPS_INFO*, const char*, USER_INFO*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_UserUpdateInfo(const CSPS_INFO*, const char*, const USER_INFO*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_UserGetImgCode(const CSPS_INFO*, USER_VERIFICATION_INFO*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_UserGetVerifyCode(const CSPS_INFO*, const char*, int) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_UserJoinOrganization(const CSPS_INFO*, const char*, const char*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_UserSearchOrganization(const CSPS_INFO*, const char*, USER_ORG_STATUSES**) {
  return ZEL_ERR_UNSUPPORTED;
}
ZEL_API unsigned int ZEL_GetBindStatus(const char*, int*) { return ZEL_ERR_UNSUPPORTED; }
ZEL_API unsigned int ZEL_ApplyKeyWithSessionIDandBlock(const char*, int, const APP_INFO*, const char*, int, unsigned int,
                                                       BLOCK_INFOS*, ZEL_KEY_HANDLE*) {
  return ZEL_ERR_UNSUPPORTED;
}
ZEL_API unsigned int ZEL_CreateGroupAndApplyKeyWithBlock(const char*, unsigned int, const GROUP_MEMBERS*, char*,
                                                         BLOCK_INFOS**, ZEL_KEY_HANDLE*) {
  return ZEL_ERR_UNSUPPORTED;
}
ZEL_API unsigned int ZEL_ApplyKeyWithGroupIDandBlock(const char*, const char*, BLOCK_INFO*, ZEL_KEY_HANDLE*) {
  return ZEL_ERR_UNSUPPORTED;
}

ZEL_API unsigned int ZEL_GetSDKVersion(SDK_INFO* info) {
  if (!info) return ZEL_ERR_PARAM;
  std::memset(info, 0, sizeof *info);
  info->version.major = 1;
  info->version.minor = 0;
  info->version.build = 0;
  put(info->version.revision, sizeof info->version.revision, "-sim");
  put(info->manufacturer, sizeof info->manufacturer, "skf-media project");
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_GetSDKInnerVersion(char* out, unsigned int* len) { return copy_token(kInnerVersion, out, len); }

ZEL_API unsigned int ZELI_GetSEProvider(int* provider) {
  if (!provider) return ZEL_ERR_PARAM;
  LOCK;
  char* end = nullptr;
  long v = std::strtol(s.settings["UkeyType"].c_str(), &end, 10);
  *provider = end && *end == '\0' ? static_cast<int>(v) : -1;
  return ZEL_OK;
}

ZEL_API const char* ZEL_ErrMessage(unsigned int code) {
  switch (code) {
    case ZEL_OK: return "成功";
    case ZEL_ERR_PARAM: return "参数错误";
    case ZEL_ERR_NOT_INIT: return "SDK尚未初始化";
    case ZEL_ERR_MEDIUM: return "安全介质操作失败";
    case ZEL_ERR_NETWORK: return "无法连接密服平台";
    case ZEL_ERR_PROTOCOL: return "密服平台应答格式错误";
    case ZEL_ERR_NO_TOKEN: return "token为空";
    case ZEL_ERR_UNSUPPORTED: return "本SDK不支持该功能";
    case ZEL_ERR_BUFFER: return "输出缓冲区不足";
    case ZEL_ERR_MEMORY: return "内存不足";
    case ZEL_ERR_CRYPTO: return "解密或填充校验失败";
    case ZEL_ERR_BAD_HANDLE: return "密钥句柄无效";
    case ZEL_ERR_FILE: return "文件操作失败";
    case ZEL_ERR_BAD_REQUEST: return "密服平台拒绝了请求：请求格式错误";
    case ZEL_ERR_UNAUTHENTICATED: return "token无效或已过期";
    case ZEL_ERR_FORBIDDEN: return "无权执行该操作";
    case ZEL_ERR_NOT_FOUND: return "对象不存在或无权访问";
    case ZEL_ERR_EXISTS: return "账户已存在";
    case ZEL_ERR_CREDENTIALS: return "账户或密码错误";
    case ZEL_ERR_SERVER: return "密服平台内部错误";
    case ZEL_ERR_LIMIT: return "已超出组密钥申请限制";
    default: return "未知错误码";
  }
}

ZEL_API unsigned int ZEL_Free(void* p, const char* type, int) {
  if (!p) return ZEL_OK;
  if (!type) return ZEL_ERR_PARAM;
  std::string t = type;
  if (t == "GROUP_MEMBERS") {
    std::free(static_cast<GROUP_MEMBERS*>(p)->groupMembers);
  } else if (t == "APPLY_RECORDS") {
    std::free(static_cast<APPLY_RECORDS*>(p)->applyRecordList);
  } else if (t == "GROUP_INFOS") {
    std::free(static_cast<GROUP_INFOS*>(p)->groupInfoList);
  } else if (t == "USER_ORG_STATUSES") {
    std::free(static_cast<USER_ORG_STATUSES*>(p)->orgStatusList);
  } else if (t == "BLOCK_INFO") {
    std::free(static_cast<BLOCK_INFO*>(p)->key_block);
  } else if (t == "BLOCK_INFOS") {
    auto* b = static_cast<BLOCK_INFOS*>(p);
    for (int i = 0; i < b->blockCnt; i++) std::free(b->blockInfoList[i].key_block);
    std::free(b->blockInfoList);
  } else {
    return ZEL_ERR_PARAM;
  }
  std::free(p);
  return ZEL_OK;
}

}  // extern "C"
