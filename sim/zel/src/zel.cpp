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

// Version text handed out by ZEL_GetSDKInnerVersion through copy_token, so a short buffer reports
// the length with its terminator.
constexpr const char* kInnerVersion = "zel-1.0.0";

// The object behind every ZEL_KEY_HANDLE. take_key and ZEL_GetAvailableSPMKey create it with new
// and register it in State::keys. key_of accepts only pointers found in that set. skf is the
// medium's key handle and goes back through Medium::close_key when the object is destroyed.
struct Key {
  // Set to zero just before delete in ZEL_DestoryKey and ZEL_DestoryKey_locked.
  std::uint32_t magic = 0x5A454C4B;
  void* skf = nullptr;
  std::string tag;
  // The platform's keySN and keyLen, reported by ZEL_GetKeyID. len also sizes the output of
  // ZEL_ExportKey. For a filled key, sn is the record index and len is always 16.
  std::uint32_t sn = 0, len = 0;
  // Makes ZEL_ExportKey read the key from the fill records on the medium rather than ask the
  // platform.
  bool filled = false;  // taken from the filled keys on the medium
};

// The one process-wide state, reached through st(). Every exported call that reads or changes it
// first takes mu through LOCK. ZEL_GetCustom finds only names present in settings, so these
// defaults are the readable names until ZEL_Custom adds more.
struct State {
  std::mutex mu;
  // Read in this file are useHttps, curlConnectTimeout, curlTimeout, skfAppName, UkeyType,
  // sdkeyLibrary and devAuthKey. The others are only stored and returned by ZEL_GetCustom. The
  // stored authToken value is never returned, because ZEL_GetCustom answers that name with the
  // live token.
  std::map<std::string, std::string> settings{
      {"delUsedKek", "false"}, {"logDir", ""}, {"saveLog", "false"}, {"allowLogReport", "false"},
      {"allowMonitorReport", "false"}, {"allowWarningReport", "false"}, {"autoChooseSPM", "false"},
      {"logLevel", "5"}, {"showLog", "false"}, {"curlConnectTimeout", "10"}, {"curlTimeout", "30"},
      {"skfAppName", ""}, {"allowPubkey", "true"}, {"minSSLVersion", ""}, {"maxSSLVersion", ""},
      {"logHandleBuffLen", "4096"}, {"keyTemporaryCapacity", "256"}, {"authToken", ""},
      {"forwardServerAddr", ""}, {"UkeyType", "6"}, {"useHttps", "false"}, {"accountPolicy", ""},
      {"packageName", ""}, {"logDumpMaxCount", "3"}, {"useInputCspInfo", "false"}, {"dnsSelf", "false"},
      {"dnsTimeoutMS", "3000"}, {"curlTryConnect", "true"}, {"curlTryConnectTimeout", "2"},
      {"curlTryConnectPeriod", "30"}, {"sdkeyLibrary", "libkestrel.so"}, {"devAuthKey", "1234567812345678"}};
  // Passed as the soft-key directory only by ZEL_Init, so a change through ZEL_SetKeyFilePath
  // takes effect at the next ZEL_Init.
  std::string key_dir = "/etc/HalcyonUKey";
  // Called by notify with code 1 (damaged records begin), 2 (a good record after damage) or 3 (no
  // usable fill), together with a key number.
  ZEL_EXCEPTION_HANDLER handler = nullptr;
  // Cleared at the start of ZEL_Init and set only after the medium opened and the platform
  // answered the probe. need_init also requires the medium to be open.
  bool inited = false;
  CSPS_INFO csps{};
  // The application identity copied at ZEL_Init, sent by auth1 to ask for a challenge.
  APP_INFO app{};
  Medium medium;
  // Handles currently given out. Lookups go by pointer value only, so a stale or foreign value is
  // refused without being dereferenced.
  std::set<Key*> keys;
  // challenge_id and the 32-byte challenge live between auth1 and auth2. auth2 clears the id
  // before it sends, so each challenge is answered at most once.
  std::string challenge_id;
  Bytes challenge;
  // Set only by a successful auth2. ZEL_ExportKey and the wrap calls use it. ZEL_Finish and a
  // successful ZEL_Unbind wipe it.
  std::string token;  // the latest network token, for the calls that take none
};

// The function-local static is built on the first call, and C++ guarantees a single construction
// even when the first calls come from several threads at once.
State& st() {
  static State s;
  return s;
}

// Reads a fixed-size char field that may lack a terminator: strnlen stops at n. A null pointer
// gives an empty string.
std::string text(const char* p, std::size_t n) { return p ? std::string(p, strnlen(p, n)) : std::string(); }

// Copies at most n-1 bytes and always terminates, so n must be at least 1. Example: n=4 and
// "abcdef" give "abc\0".
void put(char* dst, std::size_t n, const std::string& s) {
  std::size_t k = s.size() < n - 1 ? s.size() : n - 1;
  std::memcpy(dst, s.data(), k);
  dst[k] = '\0';
}

// Upper-case, two digits per byte, high nibble first: {0x0A, 0xF3} becomes "0AF3".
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
// Accepts digits in either case. Fails on an odd length or on any other character, and out may
// then hold partial bytes. Each digit shifts the byte left by four: "1f" gives 0x01 and then 0x1F.
// An empty string gives an empty vector and true.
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

// operator[] inserts an empty entry when the name is absent, and an empty value falls back to def.
// Only a whole, non-negative decimal is taken: "15" gives 15, while "15s" or "-1" give def.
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

// libcurl write callback. Returning fewer bytes than offered makes curl abort the transfer, so an
// answer over 4 MiB ends as CURLE_WRITE_ERROR and call reports ZEL_ERR_NETWORK.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* out = static_cast<std::string*>(ud);
  if (out->size() + size * n > (4u << 20)) return 0;  // an answer this big is not ours
  out->append(p, size * n);
  return size * n;
}

// One call to the platform. The platform's own code comes back as it was
// given; transport trouble is ZEL_ERR_NETWORK.
unsigned call(State& s, const CSPS_INFO* c, const char* path, const json* body, const std::string& token, json* answer) {
  // Each call uses a fresh easy handle and no shared connection state. With a body the request is
  // a JSON POST; with none it stays a GET. answer is written only when the platform returns code
  // 0.
  CURL* h = curl_easy_init();
  if (!h) return ZEL_ERR_MEMORY;
  std::string url = base_url(s, c) + path, in, payload = body ? body->dump() : std::string();
  // The JSON content type is sent even on body-less GET requests.
  struct curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string auth;
  // No Authorization header is sent for an empty token, as in the auth, user and probe calls.
  if (!token.empty()) {
    auth = "Authorization: Bearer " + token;
    hdr = curl_slist_append(hdr, auth.c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
  // Stops libcurl from using signals for its timeouts, which matters when callers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Both timeouts are in seconds, read on every call, so ZEL_Custom changes apply at once.
  // Malformed values fall back to 10 and 30.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, setting_long(s, "curlConnectTimeout", 10));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, setting_long(s, "curlTimeout", 30));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &in);
  // Limits the transfer to http and https whatever the host field holds.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  // The header list has to live until curl_easy_perform returns, so it is freed only now.
  curl_slist_free_all(hdr);
  curl_easy_cleanup(h);
  // The header text carries the bearer token, so it is wiped once the transfer is over.
  skfcrypto::secure_wipe(auth.data(), auth.size());
  if (rc != CURLE_OK) return ZEL_ERR_NETWORK;
  // With exceptions off, bad JSON parses to a discarded value, which then fails is_object and
  // gives ZEL_ERR_PROTOCOL.
  json j = json::parse(in, nullptr, false);
  // code has to be a non-negative JSON integer. A string, negative or fractional code counts as a
  // malformed answer.
  if (!j.is_object() || !j.contains("code") || !j["code"].is_number_unsigned()) return ZEL_ERR_PROTOCOL;
  unsigned code = j["code"].get<unsigned>();
  if (code != 0) return code;
  *answer = std::move(j);
  return ZEL_OK;
}

// Returns false, leaving *out untouched, when the key is missing. When the value has the wrong
// JSON type, the library's type_error is caught and false is returned too.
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

// The device-authentication key: 16 characters taken as they are, or 32
// hexadecimal digits.
bool dev_key_of(const std::string& v, std::uint8_t out[16]) {
  // Exactly 16 characters are used as raw key bytes, and exactly 32 hex digits are decoded. Any
  // other length or a bad digit makes ZEL_Init fail with ZEL_ERR_PARAM.
  if (v.size() == 16) {
    std::memcpy(out, v.data(), 16);
    return true;
  }
  Bytes b;
  // b holds the decoded key, so it is wiped after the copy.
  if (v.size() != 32 || !unhex(v, &b)) return false;
  std::memcpy(out, b.data(), 16);
  skfcrypto::secure_wipe(b.data(), b.size());
  return true;
}

// Both checks are needed: inited can be false with the medium open after a failed probe in
// ZEL_Init.
unsigned need_init(State& s) { return s.inited && s.medium.is_open() ? ZEL_OK : ZEL_ERR_NOT_INIT; }
// Only presence is checked here; the platform judges the token itself.
unsigned need_token(const char* token) { return token && token[0] ? ZEL_OK : ZEL_ERR_NO_TOKEN; }

// Turns a delivered key into a key handle on the medium.
unsigned take_key(State& s, const json& j, ZEL_KEY_HANDLE* out) {
  // The answer must carry wrapped (hex), keyTag (at most 127 characters), keySN and keyLen. The
  // wrapped key is imported on the medium, and the new Key is registered in s.keys. The caller
  // owns it until ZEL_DestoryKey or ZEL_Finish.
  std::string w, tag;
  Bytes wrapped;
  std::uint32_t sn = 0, len = 0;
  if (!get(j, "wrapped", &w) || !get(j, "keyTag", &tag) || !get(j, "keySN", &sn) || !get(j, "keyLen", &len) ||
      !unhex(w, &wrapped) || tag.size() > 127)
    return ZEL_ERR_PROTOCOL;
  void* h = nullptr;
  if (s.medium.import_key(wrapped, &h) != SAR_OK) return ZEL_ERR_MEDIUM;
  // nothrow new turns out-of-memory into ZEL_ERR_MEMORY, and the already imported medium key is
  // closed so it is not left open.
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
  // Looks the pointer up in the set without dereferencing it. A null handle, or one destroyed or
  // never issued, gives nullptr.
  auto* k = static_cast<Key*>(h);
  return h && s.keys.count(k) ? k : nullptr;
}

// appType goes out as an unsigned number, and the two text fields are read up to their array
// sizes.
json member_json(const APP_INFO& a) {
  return {{"appType", static_cast<std::uint32_t>(a.appType)}, {"appAccount", text(a.appAccount, sizeof a.appAccount)},
          {"cspID", text(a.cspID, sizeof a.cspID)}};
}
// A null member list becomes an empty array and is accepted. Otherwise the count must be 0 to
// 1000, with a non-null list when it is positive.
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
  // A handle takes precedence over key bytes when both are given. An unknown handle gives
  // ZEL_ERR_BAD_HANDLE, and neither of the two gives ZEL_ERR_PARAM.
  Key* k = nullptr;
  if (handle) {
    if (!(k = key_of(s, handle))) return ZEL_ERR_BAD_HANDLE;
  } else if (!keybytes) {
    return ZEL_ERR_PARAM;
  }
  // Software round keys, built only for raw key bytes. For decryption the schedule is reversed, so
  // the same sm4_ecb routine runs the inverse cipher.
  std::uint32_t rk[32];
  if (!k) {
    skfcrypto::sm4_key_schedule(keybytes, rk);
    if (!enc) skfcrypto::sm4_reverse_round_keys(rk);
  }
  // The block function sm4_modes drives. On the medium any SKF failure becomes ZEL_ERR_MEDIUM. In
  // software it runs len/16 blocks, and sm4_modes passes only whole blocks.
  auto ecb = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t len) -> unsigned {
    if (k) return s.medium.ecb(k->skf, enc, i, o, len) == SAR_OK ? ZEL_OK : ZEL_ERR_MEDIUM;
    skfcrypto::sm4_ecb(rk, i, o, len / 16);
    return ZEL_OK;
  };
  unsigned rv = sm4_modes(ecb, mode, enc, in, inLen, out, outLen);
  // Wiped on every path, including the medium path where rk was never filled.
  skfcrypto::secure_wipe(rk, sizeof rk);
  return rv;
}

// On a short buffer *len gets the size including the terminator; on success it gets the length
// without it. Example: "abc" with *len 3 gives ZEL_ERR_BUFFER and 4; with *len 4 it copies "abc\0"
// and sets 3. Also used for URLs and the version text.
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
  // First half of the challenge–response login. It sends the identity stored at ZEL_Init, with no
  // token. It keeps challengeId and a challenge that must decode to exactly 32 bytes (64 hex
  // digits). keyTag and keySN are optional; their absence does not fail the call.
  json body{{"appType", static_cast<std::uint32_t>(s.app.appType)}, {"appAccount", text(s.app.appAccount, sizeof s.app.appAccount)},
            {"cspID", text(s.app.cspID, sizeof s.app.cspID)}};
  json ans;
  unsigned rv = call(s, &s.csps, "/v1/auth/challenge", &body, "", &ans);
  if (rv) return rv;
  std::string id, ch;
  if (!get(ans, "challengeId", &id) || !get(ans, "challenge", &ch) || !unhex(ch, &s.challenge) ||
      s.challenge.size() != 32)
    return ZEL_ERR_PROTOCOL;
  // A new challenge replaces any earlier pending one.
  s.challenge_id = id;
  if (tag) get(ans, "keyTag", tag);
  if (sn) get(ans, "keySN", sn);
  return ZEL_OK;
}

unsigned auth2(State& s, char* token, unsigned* tokenLen, unsigned* seconds) {
  // Without a pending challenge from auth1 this is ZEL_ERR_PARAM.
  if (s.challenge_id.empty()) return ZEL_ERR_PARAM;
  Bytes sig;
  // The 32 challenge bytes are signed by the medium's signing key. The body also carries spmID and
  // both public keys for the platform to match.
  if (s.medium.sign(s.challenge, &sig) != SAR_OK) return ZEL_ERR_MEDIUM;
  json body{{"challengeId", s.challenge_id}, {"spmID", s.medium.spm_id()}, {"signPub", hex(s.medium.sign_pub())},
            {"encPub", hex(s.medium.enc_pub())}, {"signature", hex(sig)}};
  // The id is cleared before the network call, so even a failed response needs a fresh auth1.
  s.challenge_id.clear();
  json ans;
  unsigned rv = call(s, &s.csps, "/v1/auth/response", &body, "", &ans);
  if (rv) return rv;
  std::string t;
  unsigned secs = 0;
  if (!get(ans, "token", &t) || !get(ans, "validSeconds", &secs)) return ZEL_ERR_PROTOCOL;
  // On a short token buffer the error returns before s.token is updated, although the challenge is
  // already spent.
  if ((rv = copy_token(t, token, tokenLen)) != ZEL_OK) return rv;
  if (seconds) *seconds = secs;
  s.token = t;
  return ZEL_OK;
}

// Whether a text field ends within its record field.
bool fits(const char* p, std::size_t n) { return p && strnlen(p, n) < n; }

// A password SM2-encrypted to the platform's public key (x || y).
unsigned seal_password(const std::uint8_t* pubkey, const std::string& passwd, Bytes* cipher) {
  // The password must be 1 to 64 bytes, and the key is checked as a valid SM2 public point before
  // use. The ciphertext is kCipherOverhead plus the password length.
  if (passwd.empty() || passwd.size() > 64 || !skfcrypto::sm2::public_key_valid(pubkey)) return ZEL_ERR_PARAM;
  cipher->assign(skfcrypto::sm2::kCipherOverhead + passwd.size(), 0);
  std::uint8_t k[32];
  bool ok = false;
  // Up to eight tries, each with a fresh random k, stopping at the first success. If random_bytes
  // or encryption fails all eight times, the result is ZEL_ERR_CRYPTO.
  for (int i = 0; i < 8 && !ok; i++)
    ok = skfcrypto::random_bytes(k, 32) &&
         skfcrypto::sm2::encrypt(pubkey, k, reinterpret_cast<const std::uint8_t*>(passwd.data()), passwd.size(),
                                 cipher->data()) == skfcrypto::sm2::CryptStatus::kOk;
  // The ephemeral k is wiped whatever the outcome.
  skfcrypto::secure_wipe(k, sizeof k);
  return ok ? ZEL_OK : ZEL_ERR_CRYPTO;
}

// accountType "username": the password, encrypted to the platform's key;
// "mail" or "phone": the code sent there (verify->identityCode). A login
// also carries an image code when verify names one.
unsigned user_call(State& s, const char* path, const CSPS_INFO* c, const char* accountType, const char* account,
                   const char* passwd, const USER_VERIFICATION_INFO* verify, const unsigned char* pubkey,
                   unsigned pubkeyLen, char* userToken, unsigned* userTokenLen) {
  // The account must be 1 to 63 characters. accountType chooses the credential below, and any
  // other type is ZEL_ERR_PARAM.
  if (!account || !userToken || !userTokenLen || !accountType || !account[0] || strnlen(account, 64) > 63)
    return ZEL_ERR_PARAM;
  std::string type = accountType;
  json body{{"account", std::string(account)}, {"accountType", type}};
  if (type == "username") {
    // passwd up to 64 characters (strnlen stops at 65 to detect more), and pubkey exactly 64 bytes
    // of x || y.
    if (!passwd || !pubkey || pubkeyLen != 64 || strnlen(passwd, 65) > 64) return ZEL_ERR_PARAM;
    Bytes cipher;
    if (unsigned rv = seal_password(pubkey, passwd, &cipher)) return rv;
    body["password"] = hex(cipher);
  } else if (type == "mail" || type == "phone") {
    if (!verify || !verify->identityCode[0] || !fits(verify->identityCode, sizeof verify->identityCode))
      return ZEL_ERR_PARAM;
    body["identityCode"] = text(verify->identityCode, sizeof verify->identityCode);
  } else {
    return ZEL_ERR_PARAM;
  }
  // Sent for every account type when imgCodeID is non-empty, and both image fields must end within
  // their arrays.
  if (verify && verify->imgCodeID[0]) {
    if (!fits(verify->imgCodeID, sizeof verify->imgCodeID) || !fits(verify->imgCode, sizeof verify->imgCode))
      return ZEL_ERR_PARAM;
    body["imgCodeID"] = text(verify->imgCodeID, sizeof verify->imgCodeID);
    body["imgCode"] = text(verify->imgCode, sizeof verify->imgCode);
  }
  json ans;
  // A null platform means s.csps. These calls do not require ZEL_Init.
  unsigned rv = call(s, c ? c : &s.csps, path, &body, "", &ans);
  if (rv) return rv;
  std::string t;
  if (!get(ans, "userToken", &t)) return ZEL_ERR_PROTOCOL;
  // The user token goes only to the caller and is not kept in s.token.
  return copy_token(t, userToken, userTokenLen);
}

// For callers that already hold mu: the same steps as ZEL_DestoryKey, minus LOCK. An unknown
// handle is ignored.
void ZEL_DestoryKey_locked(State& s, ZEL_KEY_HANDLE h) {
  Key* k = key_of(s, h);
  if (!k) return;
  s.keys.erase(k);
  s.medium.close_key(k->skf);
  k->magic = 0;
  delete k;
}

// ---- filled keys ---------------------------------------------------------------
// A fill lives in two files of libzel's application on the medium:
// "ZELFILL" holds 20-byte records, a 16-byte key and its check value (the
// first 4 bytes of SM3(keyTag || keySN big-endian || key)); "ZELFILLSN" a
// small JSON record: the key tag, the platform it came from and the number
// of the next key to hand out.
constexpr const char* kFillFile = "ZELFILL";
// 65536 keys at most (1 MiB / 16). With 20-byte records the key file can reach 1,310,720 bytes.
constexpr const char* kFillMetaFile = "ZELFILLSN";
constexpr std::size_t kFillRecord = 20;
constexpr std::size_t kFillMaxBytes = 1u << 20;  // the platform's limit per fill

// count is the number of records in ZELFILL. next is the index of the next key to hand out, from 0
// to count, and next == count means the fill is used up. addr is the base_url of the platform that
// filled it.
struct FillMeta {
  std::string tag, csp, addr;
  std::uint32_t count = 0, next = 0;
};

// A null handler makes reports silent.
void notify(State& s, int code, unsigned sn) {
  if (s.handler) s.handler(code, sn);
}

std::string addr_of(State& s, const CSPS_INFO* c) { return base_url(s, c); }

// Absent: SAR_FILE_NOT_EXIST from the medium, kept apart from damage.
unsigned load_meta(State& s, FillMeta* m, bool* absent) {
  Bytes raw;
  // Reads at most 4096 bytes. *absent separates a missing file from a damaged one, but both return
  // ZEL_ERR_FILL_BAD. Accepted records have a tag of 1 to 64 characters, count 1 to 65536 and next
  // ≤ count.
  unsigned rv = s.medium.read_file(kFillMetaFile, 4096, &raw);
  *absent = rv == SAR_FILE_NOT_EXIST;
  if (rv != SAR_OK) return ZEL_ERR_FILL_BAD;
  json j = json::parse(raw.begin(), raw.end(), nullptr, false);
  if (!j.is_object() || !get(j, "keyTag", &m->tag) || !get(j, "cspID", &m->csp) || !get(j, "addr", &m->addr) ||
      !get(j, "count", &m->count) || !get(j, "next", &m->next) || m->tag.empty() || m->tag.size() > 64 ||
      m->count == 0 || m->count > kFillMaxBytes / 16 || m->next > m->count)
    return ZEL_ERR_FILL_BAD;
  return ZEL_OK;
}

unsigned save_meta(State& s, const FillMeta& m) {
  // Always rewrites the whole record, with every field, in one file write.
  std::string t = json{{"keyTag", m.tag}, {"cspID", m.csp}, {"addr", m.addr}, {"count", m.count}, {"next", m.next}}.dump();
  return s.medium.write_file(kFillMetaFile, Bytes(t.begin(), t.end())) == SAR_OK ? ZEL_OK : ZEL_ERR_MEDIUM;
}

unsigned load_fill(State& s, const FillMeta& m, Bytes* recs) {
  // The read is capped at the largest possible fill. The size must equal count*20 exactly, so a
  // short or longer file counts as damaged.
  if (s.medium.read_file(kFillFile, kFillMaxBytes / 16 * kFillRecord, recs) != SAR_OK ||
      recs->size() != static_cast<std::size_t>(m.count) * kFillRecord)
    return ZEL_ERR_FILL_BAD;
  return ZEL_OK;
}

void check_value(const std::string& tag, std::uint32_t sn, const std::uint8_t* key, std::uint8_t out[4]) {
  // Example: tag "T" and sn 5 give the bytes 'T',00,00,00,05 followed by the 16 key bytes. The
  // check value is the first 4 bytes of their SM3 digest. The buffer holds the key, so it is
  // wiped.
  Bytes b(tag.begin(), tag.end());
  for (int i = 24; i >= 0; i -= 8) b.push_back(static_cast<std::uint8_t>(sn >> i));
  b.insert(b.end(), key, key + 16);
  std::uint8_t d[32];
  skfcrypto::sm3(b.data(), b.size(), d);
  std::memcpy(out, d, 4);
  skfcrypto::secure_wipe(b.data(), b.size());
}

bool record_good(const FillMeta& m, const Bytes& recs, std::uint32_t sn) {
  // sn must be below m.count, since recs holds exactly count records. Callers stay within
  // range_end.
  std::uint8_t c[4];
  check_value(m.tag, sn, &recs[sn * kFillRecord], c);
  return std::memcmp(c, &recs[sn * kFillRecord + 16], 4) == 0;
}

// One past the last record of the `limit` records from `sn` on (UINT64_MAX: to the end).
std::uint64_t range_end(const FillMeta& m, std::uint32_t sn, std::uint64_t limit) {
  // sn + limit is added in 64 bits, so it cannot wrap. Example: count 100, sn 90, limit 20 give
  // 100; limit 5 gives 95.
  return limit == UINT64_MAX ? m.count : std::min<std::uint64_t>(m.count, sn + limit);
}

// The first good record from `sn` on, at most `limit` records; reports the
// damaged stretch through the exception handler. count when there is none.
std::uint32_t first_good(State& s, const FillMeta& m, const Bytes& recs, std::uint32_t sn, std::uint64_t limit) {
  // Walks records from sn. The first damaged one is reported once with code 1, and a good one
  // found after damage is reported with code 2. Example: records 3 and 4 bad, 5 good, sn 3 give
  // notify(1,3), notify(2,5) and return 5. An empty range or no good record returns m.count.
  std::uint64_t end = range_end(m, sn, limit);
  std::uint32_t at = sn;
  bool damaged = false;
  for (; at < end; at++) {
    if (record_good(m, recs, at)) break;
    if (!damaged) notify(s, 1, at);
    damaged = true;
  }
  if (at >= end) return m.count;
  if (damaged) notify(s, 2, at);
  return at;
}

// Asks the platform for key material and writes it as records from `start`
// on (after `keep`, the records already there).
unsigned fetch_fill(State& s, const CSPS_INFO* server, const std::string& userToken, std::int64_t keyLen,
                    const std::string& mode, const std::string& tag, Bytes keep, FillMeta* m, int* filledLen) {
  // The user token travels in the body, not as a bearer header. encPub lets the platform wrap the
  // transport key to this medium. mode is "new" or "append", and keyTag is sent only when
  // appending.
  json body{{"userToken", userToken}, {"spmID", s.medium.spm_id()}, {"encPub", hex(s.medium.enc_pub())},
            {"keyLen", keyLen}, {"mode", mode}};
  if (!tag.empty()) body["keyTag"] = tag;
  json ans;
  if (unsigned rv = call(s, server, "/v1/fill/create", &body, "", &ans)) return rv;
  std::string ktag, csp, wk, data, digest;
  std::uint32_t start = 0, len = 0;
  Bytes wrapped, cipher, want;
  // data must decode to exactly keyLen bytes, a non-zero multiple of 16, and digest to 32 bytes.
  // Kept plus new keys must not pass 65536. startSN must equal the kept record count, so numbering
  // continues. Example: 10 kept records and len 4096 need startSN 10 and give count 266.
  if (!get(ans, "keyTag", &ktag) || !get(ans, "cspID", &csp) || !get(ans, "wrappedKey", &wk) ||
      !get(ans, "data", &data) || !get(ans, "digest", &digest) || !get(ans, "startSN", &start) ||
      !get(ans, "keyLen", &len) || ktag.empty() || ktag.size() > 64 || !unhex(wk, &wrapped) || !unhex(data, &cipher) ||
      !unhex(digest, &want) || want.size() != 32 || cipher.size() != len || len == 0 || len % 16 ||
      keep.size() / kFillRecord + len / 16 > kFillMaxBytes / 16 || start != keep.size() / kFillRecord ||
      (!tag.empty() && ktag != tag))
    return ZEL_ERR_PROTOCOL;
  // The transport key is unwrapped on the medium and the material
  // decrypted there (SM4-CBC, zero IV).
  void* h = nullptr;
  // The transport key is imported like a delivered key but is never registered in s.keys; it is
  // closed right after the decryption.
  if (s.medium.import_key(wrapped, &h) != SAR_OK) return ZEL_ERR_MEDIUM;
  auto ecb = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) -> unsigned {
    return s.medium.ecb(h, false, i, o, n) == SAR_OK ? ZEL_OK : ZEL_ERR_MEDIUM;
  };
  Bytes clear(cipher.size());
  unsigned clen = static_cast<unsigned>(clear.size());
  // 0x10 is CBC with no padding, so a success yields exactly cipher.size() bytes.
  unsigned rv = sm4_modes(ecb, 0x10, false, cipher.data(), static_cast<unsigned>(cipher.size()), clear.data(), &clen);
  s.medium.close_key(h);
  std::uint8_t d[32];
  skfcrypto::sm3(clear.data(), clear.size(), d);
  // The SM3 of all decrypted material must match digest. On a mismatch nothing is written and the
  // result is ZEL_ERR_CRYPTO.
  if (rv == ZEL_OK && (clen != clear.size() || std::memcmp(d, want.data(), 32) != 0)) rv = ZEL_ERR_CRYPTO;
  if (rv == ZEL_OK) {
    m->tag = ktag;
    m->csp = csp;
    m->addr = addr_of(s, server);
    // New record i gets serial first+i, and its check value covers the returned tag. An append
    // requires the tag to match, so the kept records stay valid.
    std::uint32_t first = static_cast<std::uint32_t>(keep.size() / kFillRecord);
    m->count = first + len / 16;
    Bytes recs = std::move(keep);
    recs.resize(static_cast<std::size_t>(m->count) * kFillRecord);
    for (std::uint32_t i = 0; i < len / 16; i++) {
      std::uint8_t* r = &recs[(first + i) * kFillRecord];
      std::memcpy(r, &clear[i * 16], 16);
      check_value(ktag, first + i, r, r + 16);
    }
    // The key file is written before the metadata. *filledLen is set only when both writes
    // succeed. m->next keeps whatever the caller loaded: zero for ZEL_FillKey, the old position
    // for an append.
    if (s.medium.write_file(kFillFile, recs) != SAR_OK) rv = ZEL_ERR_MEDIUM;
    skfcrypto::secure_wipe(recs.data(), recs.size());
    if (rv == ZEL_OK) rv = save_meta(s, *m);
    if (rv == ZEL_OK) *filledLen = static_cast<int>(len);
  }
  skfcrypto::secure_wipe(clear.data(), clear.size());
  return rv;
}

unsigned export_filled(State& s, const Key& k, unsigned char* out, unsigned* len) {
  FillMeta m;
  bool absent = false;
  Bytes recs;
  if (unsigned rv = load_meta(s, &m, &absent)) return rv;
  // The key's tag must match the current fill, so a key taken from a fill that has since been
  // replaced under another tag gives ZEL_ERR_FILL_BAD.
  if (m.tag != k.tag || k.sn >= m.count) return ZEL_ERR_FILL_BAD;
  if (unsigned rv = load_fill(s, m, &recs)) return rv;
  // Only the 16 key bytes are copied, not the check value. ZEL_ExportKey has already made sure
  // *len covers k->len, which is 16.
  std::memcpy(out, &recs[k.sn * kFillRecord], 16);
  *len = 16;
  skfcrypto::secure_wipe(recs.data(), recs.size());
  return ZEL_OK;
}

// Records handed out by libzel, released with ZEL_Free.
BLOCK_INFO* blocks_of(const json& list, int* count) {
  *count = 0;
  // Accepts 1 to 64 entries, each with 1 to 65536 bytes of data. An empty list also returns
  // nullptr. The memory comes from calloc and malloc to match ZEL_Free.
  if (!list.is_array() || list.empty() || list.size() > 64) return nullptr;
  auto* out = static_cast<BLOCK_INFO*>(std::calloc(list.size(), sizeof(BLOCK_INFO)));
  if (!out) return nullptr;
  for (auto& e : list) {
    std::string csp, data;
    Bytes b;
    BLOCK_INFO& bi = out[*count];
    // All or nothing: a bad entry frees the blocks built so far and the list, and resets *count.
    if (!get(e, "cspID", &csp) || !get(e, "data", &data) || !unhex(data, &b) || b.empty() || b.size() > (64u << 10) ||
        !(bi.key_block = static_cast<unsigned char*>(std::malloc(b.size())))) {
      for (int i = 0; i < *count; i++) std::free(out[i].key_block);
      std::free(out);
      *count = 0;
      return nullptr;
    }
    put(bi.cspID, sizeof bi.cspID, csp);
    std::memcpy(bi.key_block, b.data(), b.size());
    bi.blockLen = static_cast<int32_t>(b.size());
    (*count)++;
  }
  return out;
}

bool block_json(const BLOCK_INFO& b, json* out) {
  // blockLen must be 1 to 65536 with data present. Exactly blockLen bytes go out as hex.
  if (b.blockLen <= 0 || b.blockLen > (64 << 10) || !b.key_block) return false;
  *out = {{"cspID", text(b.cspID, sizeof b.cspID)}, {"data", hex(b.key_block, static_cast<std::size_t>(b.blockLen))}};
  return true;
}

json session_body(int businessType, const APP_INFO* peer, const char* sessionID, int role, unsigned keyLen) {
  // Builds the same fields ZEL_ApplyKeyWithSessionID builds inline.
  return {{"sessionId", std::string(sessionID)}, {"businessType", businessType}, {"role", role}, {"keyLen", keyLen},
          {"peerAppType", static_cast<std::uint32_t>(peer->appType)},
          {"peerAccount", text(peer->appAccount, sizeof peer->appAccount)},
          {"peerCspID", text(peer->cspID, sizeof peer->cspID)}};
}

}  // namespace
}  // namespace zel

using namespace zel;

// Declares s and a guard held to the end of the scope. The mutex is not recursive, so code under
// LOCK calls internal helpers rather than exported calls that lock. ZEL_CalcKeyAuthMAC and
// ZELN_Test call ZEL_Digest and ZEL_ProbePlatform without holding it.
#define LOCK State& s = st(); std::lock_guard<std::mutex> guard_(s.mu)

extern "C" {

ZEL_API unsigned int ZEL_Custom(const char* name, const char* value) {
  // Any name is accepted, new ones included. Values are read when used: the curl timeouts on each
  // call, UkeyType and the medium settings at the next ZEL_Init.
  if (!name || !value || std::strlen(name) > 64 || std::strlen(value) > 1024) return ZEL_ERR_PARAM;
  LOCK;
  std::string n = name == std::string("dnsTimeout") ? "dnsTimeoutMS" : name;
  s.settings[n] = value;
  return ZEL_OK;
}

// A null value is a size query: it returns ZEL_OK with the length including the terminator. A
// short buffer gives ZEL_ERR_BUFFER, and on success *len excludes the terminator.
ZEL_API unsigned int ZEL_GetCustom(const char* name, char* value, unsigned int* len) {
  if (!name || !len) return ZEL_ERR_PARAM;
  LOCK;
  std::string n = name == std::string("dnsTimeout") ? "dnsTimeoutMS" : name;
  auto it = s.settings.find(n);
  if (it == s.settings.end()) return ZEL_ERR_PARAM;
  std::string v = it->second;
  // authToken reports the token from the last successful authentication, not the stored setting.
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
  // Accepts 1 to 255 characters, stored without any check on the file system.
  if (!path || !path[0] || std::strlen(path) > 255) return ZEL_ERR_PARAM;
  LOCK;
  s.key_dir = path;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_SetExceptionHandler(ZEL_EXCEPTION_HANDLER handler) {
  LOCK;
  // Passing null turns off the reports from the fill functions.
  s.handler = handler;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_Init(const CSPS_INFO* platform, const APP_INFO* app, const AUTH_INFO* auth) {
  if (!platform || !app || !auth) return ZEL_ERR_PARAM;
  LOCK;
  // Cleared first, so a failed re-initialisation leaves the SDK refusing calls that need it.
  s.inited = false;
  MediumOptions mo;
  // "6" opens the soft key from key_dir. "1" loads the SD key library with its device key. Any
  // other value is ZEL_ERR_UNSUPPORTED, before the medium is touched.
  const std::string& type = s.settings["UkeyType"];
  if (type == "6") {
    mo.type = 6;
    mo.dir = s.key_dir;
  } else if (type == "1") {
    mo.type = 1;
    mo.library = s.settings["sdkeyLibrary"];
    if (!dev_key_of(s.settings["devAuthKey"], mo.dev_key)) return ZEL_ERR_PARAM;
  } else {
    return ZEL_ERR_UNSUPPORTED;
  }
  static std::once_flag curl_once;
  // curl_global_init must run once before any easy handle; call_once keeps concurrent first
  // initialisations from racing.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  s.csps = *platform;
  s.app = *app;
  // The PIN comes from the record's authData field, and this copy is wiped right after the open,
  // like the device-key copy.
  std::string pin = text(auth->authData, sizeof auth->authData);
  // An empty skfAppName setting means the application "ZELAPP".
  std::string app_name = s.settings["skfAppName"].empty() ? "ZELAPP" : s.settings["skfAppName"];
  unsigned rv = s.medium.open(mo, app_name, pin);
  skfcrypto::secure_wipe(pin.data(), pin.size());
  skfcrypto::secure_wipe(mo.dev_key, sizeof mo.dev_key);
  // A library that cannot be loaded surfaces as SAR_NOTSUPPORTYETERR; every other SKF error is
  // ZEL_ERR_MEDIUM.
  if (rv == SAR_NOTSUPPORTYETERR) return ZEL_ERR_UNSUPPORTED;
  if (rv != SAR_OK) return ZEL_ERR_MEDIUM;
  json ans, body = json::object();
  // The platform must answer the probe with code 0. Otherwise the medium stays open but inited
  // stays false.
  if ((rv = call(s, &s.csps, "/v1/probe", &body, "", &ans)) != ZEL_OK) return rv;
  s.inited = true;
  return ZEL_OK;
}

ZEL_API unsigned int ZEL_Finish(void) {
  LOCK;
  // Every outstanding handle is closed and the set emptied, so all earlier handles fail key_of
  // afterwards. Settings, handler and platform data remain.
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
  // The version text is fixed, not read from the medium.
  put(info->gmt0016Version, sizeof info->gmt0016Version, "2012");
  return ZEL_OK;
}

// The split form of ZEL_Auth. Every output pointer may be null. randomB gets the 32 challenge
// bytes and keyTag a terminated copy of at most 127 characters.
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
  // Signs the challenge left by the last ZELI_Auth1, or fails with ZEL_ERR_PARAM when none is
  // pending.
  return auth2(s, token, tokenLen, validSeconds);
}

ZEL_API unsigned int ZEL_Auth(char* token, unsigned int* tokenLen, unsigned int* validSeconds) {
  if (!token || !tokenLen) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  // Both steps run under one hold of the lock, so no other thread can replace the challenge in
  // between.
  if (unsigned rv = auth1(s, nullptr, nullptr)) return rv;
  return auth2(s, token, tokenLen, validSeconds);
}

ZEL_API unsigned int ZELN_Auth_pubkey(char* token, unsigned int* tokenLen, unsigned int* validSeconds) {
  return ZEL_Auth(token, tokenLen, validSeconds);
}

ZEL_API unsigned int ZEL_ApplyKeyWithSessionID(const char* token, int businessType, const APP_INFO* peer,
                                               const char* sessionID, int role, unsigned int keyLen,
                                               ZEL_KEY_HANDLE* key) {
  // The session id must be 1 to 64 characters, businessType 1 to 4, role 0 or 1, and keyLen 16 to
  // 64. The token is checked before the lock and sent as the bearer header.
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
  // The keyTag is read up to the field size, and keySN goes out as an unsigned number.
  json body{{"keyTag", text(keyID->keyTag, sizeof keyID->keyTag)}, {"keySN", static_cast<std::uint32_t>(keyID->keySN)}};
  json ans;
  if (unsigned rv = call(s, &s.csps, "/v1/keys/byid", &body, token, &ans)) return rv;
  return take_key(s, ans, key);
}

ZEL_API unsigned int ZELN_ApplyKeyWithKeyID_pubkey(const char* token, const KEY_ID* keyID, const KEY_AUTH_INFO* auth,
                                                   ZEL_KEY_HANDLE* key) {
  return ZEL_ApplyKeyWithKeyID(token, keyID, auth, key);
}


ZEL_API unsigned int ZEL_GetKeyID(ZEL_KEY_HANDLE handle, KEY_ID* keyID) {
  // A null keyID is ZEL_ERR_PARAM, an unknown handle ZEL_ERR_BAD_HANDLE. The record is zeroed
  // before filling.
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
  // A null out is a size query returning ZEL_OK with k->len in *len. A short buffer gives
  // ZEL_ERR_BUFFER. Platform keys need the token from the last authentication, not a caller token.
  if (!len) return ZEL_ERR_PARAM;
  LOCK;
  Key* k = key_of(s, handle);
  if (!k) return ZEL_ERR_BAD_HANDLE;
  if (!out || *len < k->len) {
    *len = k->len;
    return out ? ZEL_ERR_BUFFER : ZEL_OK;
  }
  if (k->filled) return export_filled(s, *k, out, len);
  if (s.token.empty()) return ZEL_ERR_NO_TOKEN;
  namespace sm2 = skfcrypto::sm2;
  std::uint8_t d[32], pub[64], red[32];
  // Draws a random scalar until one reduction mod n leaves it unchanged and a public point derives
  // from it. d is the call-only private key whose public half goes to the platform.
  for (;;) {
    if (!skfcrypto::random_bytes(d, 32)) return ZEL_ERR_CRYPTO;
    sm2::reduce_once_mod_n(d, red);
    if (std::memcmp(red, d, 32) == 0 && sm2::derive_public(d, pub)) break;
  }
  json body{{"keyTag", k->tag}, {"exportPub", hex(pub, 64)}}, ans;
  unsigned rv = call(s, &s.csps, "/v1/keys/export", &body, s.token, &ans);
  std::string w;
  Bytes wrapped;
  // The wrapped key must be kCipherOverhead plus k->len bytes, so decryption yields exactly the
  // key length.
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
  // d is wiped on every path after the draw; pub is public.
  skfcrypto::secure_wipe(d, sizeof d);
  return rv;
}

ZEL_API unsigned int ZEL_DestoryKey(ZEL_KEY_HANDLE handle) {
  LOCK;
  // Removed from the set before deletion, so later calls with this value fail key_of instead of
  // reaching freed memory.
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
  // keyLen must be 16 to 64 and the member list valid. The group id comes back with at most 63
  // characters, and the key is taken before groupID is written, so a key failure leaves groupID
  // untouched.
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
  // The group id must be 1 to 63 characters.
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
  // The alias may be null, which sends an empty name, or up to 16 characters. The result is
  // written only after the platform's id passes the 63-character limit.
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
  // The caller releases the result with ZEL_Free(groups, "GROUP_INFOS", 0). An empty list gives a
  // record with no list and a count of 0. Fields the platform leaves out stay zero from calloc.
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
  // op 0 sends "add" and op 1 "reduce"; the members must be a non-null, valid list.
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
  // The caller releases the result with ZEL_Free(members, "GROUP_MEMBERS", 0). A missing appType
  // stays 0.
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
  // set 1 sends the caller's limits. set 0 only asks. Either way *r is overwritten with the values
  // the platform returns.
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
  // filter 0 to 2 is passed through unchanged. The caller releases the result with
  // ZEL_Free(records, "APPLY_RECORDS", 0).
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
  // The unnamed int is ignored. Each call is a complete operation: CBC starts again from a zero IV
  // and padding is added each time, so successive calls do not chain.
  LOCK;
  return crypt(s, key, handle, mode, true, in, inLen, out, outLen);
}

ZEL_API unsigned int ZEL_DecryptUpdate(const unsigned char* key, ZEL_KEY_HANDLE handle, int mode, int,
                                       const unsigned char* in, unsigned int inLen, unsigned char* out,
                                       unsigned int* outLen) {
  // The mirror of ZEL_EncryptUpdate. With PKCS7, a bad pad gives ZEL_ERR_CRYPTO, and ciphertext
  // must be whole, non-empty blocks.
  LOCK;
  return crypt(s, key, handle, mode, false, in, inLen, out, outLen);
}

// Wrapped form: "ZW1" || keyTag (32 hex characters) || SM4-CBC-PKCS7.
ZEL_API unsigned int ZEL_EncryptWithWrap(int, const char* serverID, const unsigned char* in, unsigned int inLen,
                                         unsigned char* out, unsigned int* outLen) {
  // The serverID must be 1 to 63 characters, the input non-empty, and a token from an earlier
  // authentication must exist. The platform supplies a key for this one call only.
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
  // The tag is written verbatim after the prefix, so it has to be exactly 32 characters.
  if (k->tag.size() != 32) rv = ZEL_ERR_PROTOCOL;
  // PKCS7 always adds 1 to 16 bytes. Example: inLen 20 pads to 32, so need is 3+32+32 = 67.
  unsigned need = 3 + 32 + (inLen / 16 + 1) * 16;
  if (rv == ZEL_OK && *outLen < need) {
    *outLen = need;
    rv = ZEL_ERR_BUFFER;
  }
  if (rv == ZEL_OK) {
    std::memcpy(out, "ZW1", 3);
    std::memcpy(out + 3, k->tag.data(), 32);
    // The room left after the 35-byte header; crypt reports the ciphertext length back through it.
    unsigned clen = *outLen - 35;
    rv = crypt(s, nullptr, h, 0x11, true, in, inLen, out + 35, &clen);
    if (rv == ZEL_OK) *outLen = 35 + clen;
  }
  // The temporary key is dropped on every path after take_key, inline, because the lock is already
  // held.
  s.keys.erase(k);
  s.medium.close_key(k->skf);
  delete k;
  return rv;
}

ZEL_API unsigned int ZEL_DecryptWithWrap(int, const unsigned char* in, unsigned int inLen, unsigned char* out,
                                         unsigned int* outLen) {
  // At least the 35-byte header plus one block is needed, and the input must start with "ZW1".
  if (!in || !out || !outLen || inLen < 35 + 16 || std::memcmp(in, "ZW1", 3) != 0) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  if (s.token.empty()) return ZEL_ERR_NO_TOKEN;
  // The 32 tag characters after the prefix select the key through the same lookup as
  // ZEL_ApplyKeyWithKeyID, using the stored token.
  json body{{"keyTag", std::string(reinterpret_cast<const char*>(in) + 3, 32)}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/keys/byid", &body, s.token, &ans)) return rv;
  ZEL_KEY_HANDLE h = nullptr;
  if (unsigned rv = take_key(s, ans, &h)) return rv;
  Key* k = static_cast<Key*>(h);
  // *outLen follows sm4_modes: room on entry, plaintext length or needed size on return.
  unsigned rv = crypt(s, nullptr, h, 0x11, false, in + 35, inLen - 35, out, outLen);
  s.keys.erase(k);
  s.medium.close_key(k->skf);
  delete k;
  return rv;
}

ZEL_API unsigned int ZEL_GenRandom(unsigned char* out, unsigned int len, int allowSoftware) {
  // Asks the medium first. Only with allowSoftware does it fall back to the software generator,
  // which also works before ZEL_Init.
  if (!out || len == 0 || len > 4096) return ZEL_ERR_PARAM;
  LOCK;
  if (s.medium.is_open() && s.medium.random(out, len) == SAR_OK) return ZEL_OK;
  if (!allowSoftware) return s.medium.is_open() ? ZEL_ERR_MEDIUM : ZEL_ERR_NOT_INIT;
  return skfcrypto::random_bytes(out, len) ? ZEL_OK : ZEL_ERR_CRYPTO;
}

ZEL_API unsigned int ZEL_Digest(ZEL_KEY_HANDLE handle, const unsigned char* key, const unsigned char* in,
                                unsigned int inLen, unsigned char* out, unsigned int* outLen) {
  // The 32-byte room check and the SM3 run before the lock. With a key or handle, the digest is
  // SM4-ECB-encrypted without padding, which keeps it at 32 bytes; otherwise it is returned as is.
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
    // n keeps crypt within 32 bytes, which the check above guarantees out can hold.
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
  // Needs serverID and a key or handle. The data is serverID, then 2 random bytes, then 2 hash
  // bytes when hash is given, and the MAC is the first 4 bytes of ZEL_Digest's keyed result.
  if (!serverID || !random || !authMAC || (!key && !handle) || strnlen(serverID, 64) > 63) return ZEL_ERR_PARAM;
  std::string data(serverID);
  data.append(reinterpret_cast<const char*>(random), 2);
  if (hash) data.append(reinterpret_cast<const char*>(hash), 2);
  unsigned char out[32];
  unsigned n = sizeof out;
  // Called without LOCK, since ZEL_Digest takes the lock itself.
  unsigned rv = ZEL_Digest(handle, key, reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<unsigned>(data.size()), out, &n);
  if (rv == ZEL_OK) std::memcpy(authMAC, out, 4);
  return rv;
}

ZEL_API unsigned int ZEL_GetPlatformPublicKey(const CSPS_INFO* platform, unsigned char* pubkey, unsigned int* len) {
  // Sends a GET, since no body is given. With an explicit platform it needs no ZEL_Init, and it
  // returns exactly 64 bytes of x || y.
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
  // A non-zero sign picks the signing key, zero the encryption key; 64 bytes are copied.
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
                                      const char* passwd, const USER_VERIFICATION_INFO* verify,
                                      const unsigned char* pubkey, unsigned int pubkeyLen, char* userToken,
                                      unsigned int* userTokenLen) {
  // Register and login share user_call and differ only in the path.
  LOCK;
  return user_call(s, "/v1/users/register", platform, accountType, account, passwd, verify, pubkey, pubkeyLen,
                   userToken, userTokenLen);
}

ZEL_API unsigned int ZEL_UserLogin(const CSPS_INFO* platform, const char* accountType, const char* account,
                                   const char* passwd, const USER_VERIFICATION_INFO* verify,
                                   const unsigned char* pubkey, unsigned int pubkeyLen, char* userToken,
                                   unsigned int* userTokenLen) {
  LOCK;
  return user_call(s, "/v1/users/login", platform, accountType, account, passwd, verify, pubkey, pubkeyLen,
                   userToken, userTokenLen);
}

ZEL_API unsigned int ZEL_UserTokenCheck(const CSPS_INFO* platform, const char* userToken) {
  // The platform's code is returned as is; ZEL_OK means it accepted the token.
  if (!userToken || !userToken[0]) return ZEL_ERR_NO_TOKEN;
  LOCK;
  json body{{"userToken", std::string(userToken)}}, ans;
  return call(s, platform ? platform : &s.csps, "/v1/users/check", &body, "", &ans);
}

ZEL_API unsigned int ZEL_ProbePlatform(const CSPS_INFO* platform, char* address, unsigned int* len) {
  // On success address gets the URL that answered, with copy_token's length rules.
  if (!address || !len) return ZEL_ERR_PARAM;
  LOCK;
  json body = json::object(), ans;
  const CSPS_INFO* c = platform ? platform : &s.csps;
  if (unsigned rv = call(s, c, "/v1/probe", &body, "", &ans)) return rv;
  return copy_token(base_url(s, c), address, len);
}

ZEL_API unsigned int ZELN_Test(int item) {
  // Only item 1 exists: a probe of the default platform whose address is discarded.
  // ZEL_ProbePlatform takes the lock itself.
  if (item != 1) return ZEL_ERR_UNSUPPORTED;
  char addr[128];
  unsigned len = sizeof addr;
  return ZEL_ProbePlatform(nullptr, addr, &len);
}

// ---- filled keys -----------------------------------------------------------------
// flag 1 only detects (0 filled from this platform, -1 not filled, -2 filled
// from another), 2 fills over an existing fill, 3 refuses one. Fills the
// medium opened by ZEL_Init, in libzel's application, after checking the
// item's administrator PIN against that application.
ZEL_API unsigned int ZEL_FillKey(const char* userToken, int flag, const FILLKEY_ITEM* item, const CSPS_INFO* server,
                                 int* filledLen) {
  // keyLen must be 0 to 262144 and a multiple of 16. Only adminPin and keyLen feed the fill; the
  // other text fields are checked only to end within their arrays. The paths "." and "./" are
  // refused.
  if (!item || !filledLen || flag < 1 || flag > 3) return ZEL_ERR_PARAM;
  if (!fits(item->appName, sizeof item->appName) || !fits(item->softkeyPath, sizeof item->softkeyPath) ||
      !fits(item->adminPin, sizeof item->adminPin) || !fits(item->userPin, sizeof item->userPin) ||
      item->keyLen < 0 || item->keyLen > 256 * 1024 || item->keyLen % 16)
    return ZEL_ERR_PARAM;
  std::string path = text(item->softkeyPath, sizeof item->softkeyPath);
  if (path == "." || path == "./") return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  const CSPS_INFO* srv = server ? server : &s.csps;
  FillMeta m;
  bool absent = false;
  // A fill counts as present only when its metadata loads and validates, so a damaged or missing
  // record means "not filled" for flags 1 and 3.
  bool have = load_meta(s, &m, &absent) == ZEL_OK;
  if (flag == 1) {
    *filledLen = !have ? -1 : m.addr == addr_of(s, srv) ? 0 : -2;
    return ZEL_OK;
  }
  if (flag == 3 && have) return ZEL_ERR_EXISTS;
  if (unsigned rv = need_token(userToken)) return rv;
  std::string pin = text(item->adminPin, sizeof item->adminPin);
  // The administrator PIN is checked on the medium before any network request.
  unsigned rv = s.medium.verify_admin(pin);
  skfcrypto::secure_wipe(pin.data(), pin.size());
  if (rv != SAR_OK) return ZEL_ERR_MEDIUM;
  // A new fill starts from its first key, whatever the old one had used.
  m = FillMeta{};
  // A fresh fill: mode "new", no tag, no kept records.
  return fetch_fill(s, srv, userToken, item->keyLen, "new", "", Bytes(), &m, filledLen);
}

// mode 0 appends to the fill on the medium, 1 replaces it.
ZEL_API unsigned int ZEL_ReFillKey(const char* userToken, int mode, int lengthKB, int* filledLen) {
  // lengthKB 1 to 256 asks for 1024 to 262144 bytes. Both modes need a valid existing fill. Mode 0
  // keeps its records, tag and position; mode 1 takes a new fill from the default platform.
  if (!filledLen || (mode != 0 && mode != 1) || lengthKB < 1 || lengthKB > 256) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(userToken)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  FillMeta m;
  bool absent = false;
  if (unsigned rv = load_meta(s, &m, &absent)) return rv;
  Bytes keep;
  if (mode == 0) {
    if (unsigned rv = load_fill(s, m, &keep)) return rv;
  }
  unsigned rv = fetch_fill(s, &s.csps, userToken, static_cast<std::int64_t>(lengthKB) * 1024, mode == 0 ? "append" : "new",
                           mode == 0 ? m.tag : "", std::move(keep), &m, filledLen);
  // fetch_fill already saved the old position, so a replacement writes the metadata again with
  // next 0.
  if (rv == ZEL_OK && mode == 1) {
    m.next = 0;
    rv = save_meta(s, m);
  }
  return rv;
}

ZEL_API unsigned int ZEL_GetAvailableSPMKey(int, KEY_ID* keyID, ZEL_KEY_HANDLE* key) {
  // The unnamed int is ignored. The next unused filled key goes onto the medium as a session key
  // with tag and serial, and the position moves past it.
  if (!keyID || !key) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  FillMeta m;
  bool absent = false;
  Bytes recs;
  unsigned rv = load_meta(s, &m, &absent);
  if (rv == ZEL_OK) rv = load_fill(s, m, &recs);
  if (rv != ZEL_OK) {
    // A missing fill fails quietly. Damaged metadata or records are reported with code 3 and
    // number 0.
    if (!absent) notify(s, 3, 0);
    return ZEL_ERR_FILL_BAD;
  }
  // Exhaustion has its own code, distinct from damage.
  if (m.next >= m.count) return ZEL_ERR_FILL_EXHAUSTED;
  // Damaged keys before the first good one are skipped, and first_good reports the stretch.
  std::uint32_t sn = first_good(s, m, recs, m.next, UINT64_MAX);
  if (sn >= m.count) {
    skfcrypto::secure_wipe(recs.data(), recs.size());
    notify(s, 3, m.next);
    return ZEL_ERR_FILL_BAD;
  }
  void* h = nullptr;
  // The 16 clear bytes become a medium key handle, and the records are wiped right after.
  rv = s.medium.set_key(&recs[sn * kFillRecord], &h);
  skfcrypto::secure_wipe(recs.data(), recs.size());
  if (rv != SAR_OK) return ZEL_ERR_MEDIUM;
  Key* k = new (std::nothrow) Key;
  if (!k) {
    s.medium.close_key(h);
    return ZEL_ERR_MEMORY;
  }
  k->skf = h;
  k->tag = m.tag;
  k->sn = sn;
  k->len = 16;
  k->filled = true;
  // A key is handed out once: the position moves on before the key is used.
  m.next = sn + 1;
  // If the new position cannot be saved, the key is discarded, so no key goes out without its use
  // being recorded.
  if ((rv = save_meta(s, m)) != ZEL_OK) {
    s.medium.close_key(h);
    delete k;
    return rv;
  }
  s.keys.insert(k);
  std::memset(keyID, 0, sizeof *keyID);
  put(keyID->keyTag, sizeof keyID->keyTag, k->tag);
  keyID->keySN = sn;
  keyID->keyLen = 16;
  *key = k;
  return ZEL_OK;
}

// The first sound key from startSN within `length` keys (-1: to the end).
// ZEL_ERR_FILL_BAD with *newSN at the end of the range when there is none.
ZEL_API unsigned int ZELN_CheckSPMKey(unsigned int startSN, long length, unsigned int* newSN) {
  // length is -1 for "to the end" or a positive count. The position is not moved. Example: count
  // 100, startSN 90, length 5 and all bad give *newSN 94 and ZEL_ERR_FILL_BAD; with -1, *newSN is
  // 99.
  if (!newSN || length < -1 || length == 0) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  FillMeta m;
  bool absent = false;
  Bytes recs;
  if (unsigned rv = load_meta(s, &m, &absent)) return rv;
  if (unsigned rv = load_fill(s, m, &recs)) return rv;
  // startSN must name an existing record.
  if (startSN >= m.count) return ZEL_ERR_PARAM;
  std::uint64_t limit = length == -1 ? UINT64_MAX : static_cast<std::uint64_t>(length);
  std::uint32_t sn = first_good(s, m, recs, startSN, limit);
  skfcrypto::secure_wipe(recs.data(), recs.size());
  if (sn >= m.count) {
    *newSN = static_cast<unsigned>(range_end(m, startSN, limit) - 1);
    return ZEL_ERR_FILL_BAD;
  }
  *newSN = sn;
  return ZEL_OK;
}

ZEL_API unsigned int ZELN_ReportKeySN(const char* token) {
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  FillMeta m;
  bool absent = false;
  if (unsigned rv = load_meta(s, &m, &absent)) return rv;
  // Sends the next position, which is the number of keys handed out so far.
  json body{{"keyTag", m.tag}, {"keySN", m.next}}, ans;
  return call(s, &s.csps, "/v1/fill/reportSN", &body, token, &ans);
}

ZEL_API unsigned int ZEL_GetSPMKeyInfo(SPM_KEY_INFO* info) {
  if (!info) return ZEL_ERR_PARAM;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  FillMeta m;
  bool absent = false;
  if (unsigned rv = load_meta(s, &m, &absent)) return rv;
  std::memset(info, 0, sizeof *info);
  put(info->keyTag, sizeof info->keyTag, m.tag);
  put(info->keySouce, sizeof info->keySouce, m.csp + "@" + m.addr);
  // Sizes are in bytes, 16 per key. Example: count 256 and next 10 give 4096 total and 160 used.
  info->totalKeySize = m.count * 16;
  info->usedKeySize = m.next * 16;
  return ZEL_OK;
}

// ---- binding and public keys --------------------------------------------------------
ZEL_API unsigned int ZEL_Unbind(const char* token) {
  // The caller's token authorises the unbind. On success the stored token is wiped too.
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body = json::object(), ans;
  unsigned rv = call(s, &s.csps, "/v1/bind/unbind", &body, token, &ans);
  // The platform has ended every token of the account.
  if (rv == ZEL_OK) {
    skfcrypto::secure_wipe(s.token.data(), s.token.size());
    s.token.clear();
  }
  return rv;
}

// 1: the account is bound to this medium; 2: to another one.
ZEL_API unsigned int ZEL_GetBindStatus(const char* token, int* status) {
  if (!status) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  json body = json::object(), ans;
  // spmID is sent only when a medium is open, so the call also works before ZEL_Init.
  if (s.medium.is_open()) body["spmID"] = s.medium.spm_id();
  if (unsigned rv = call(s, &s.csps, "/v1/bind/status", &body, token, &ans)) return rv;
  int st = 0;
  // Only 1 or 2 are accepted; anything else is a malformed answer.
  if (!get(ans, "status", &st) || st < 1 || st > 2) return ZEL_ERR_PROTOCOL;
  *status = st;
  return ZEL_OK;
}

// The medium's encryption key, signed by the signing key the account is bound to.
ZEL_API unsigned int ZELN_ReportPubkey(const char* token) {
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  Bytes sig;
  // The signed message is the raw 64 bytes of the encryption public key, x || y.
  if (s.medium.sign(s.medium.enc_pub(), &sig) != SAR_OK) return ZEL_ERR_MEDIUM;
  json body{{"signPub", hex(s.medium.sign_pub())}, {"encPub", hex(s.medium.enc_pub())}, {"signature", hex(sig)}}, ans;
  return call(s, &s.csps, "/v1/keys/reportPubkey", &body, token, &ans);
}

// ---- users and organisations -----------------------------------------------------------
ZEL_API unsigned int ZEL_UserUnRegister(const CSPS_INFO* platform, const char* userToken) {
  // Uses the caller's user token and the default platform when none is given.
  if (!userToken || !userToken[0]) return ZEL_ERR_NO_TOKEN;
  LOCK;
  json body{{"userToken", std::string(userToken)}}, ans;
  return call(s, platform ? platform : &s.csps, "/v1/users/unregister", &body, "", &ans);
}

ZEL_API unsigned int ZEL_UserGetInfo(const CSPS_INFO* platform, const char* userToken, USER_INFO* info) {
  if (!info) return ZEL_ERR_PARAM;
  if (!userToken || !userToken[0]) return ZEL_ERR_NO_TOKEN;
  LOCK;
  json body{{"userToken", std::string(userToken)}}, ans;
  if (unsigned rv = call(s, platform ? platform : &s.csps, "/v1/users/info", &body, "", &ans)) return rv;
  // The record is zeroed first, so fields the platform leaves out come back empty and sex 0.
  std::memset(info, 0, sizeof *info);
  std::string v;
  std::uint32_t sex = 0;
  if (get(ans, "phoneNumber", &v)) put(info->phoneNumber, sizeof info->phoneNumber, v);
  if (get(ans, "mail", &v)) put(info->mail, sizeof info->mail, v);
  if (get(ans, "nickname", &v)) put(info->nickname, sizeof info->nickname, v);
  if (get(ans, "birthday", &v)) put(info->birthday, sizeof info->birthday, v);
  if (get(ans, "city", &v)) put(info->city, sizeof info->city, v);
  if (get(ans, "sex", &sex)) info->sex = sex;
  return ZEL_OK;
}

// Empty text fields keep their value; a new password travels encrypted to
// the platform's key, fetched for the call.
ZEL_API unsigned int ZEL_UserUpdateInfo(const CSPS_INFO* platform, const char* userToken, const USER_INFO* info) {
  // The sizes passed to fits must match the USER_INFO arrays, and sex must be 0 to 2. A sex of 0
  // is not sent.
  if (!info || info->sex > 2 || !fits(info->phoneNumber, 16) || !fits(info->mail, 64) || !fits(info->nickname, 32) ||
      !fits(info->birthday, 16) || !fits(info->city, 32) || !fits(info->newPasswd, 32))
    return ZEL_ERR_PARAM;
  if (!userToken || !userToken[0]) return ZEL_ERR_NO_TOKEN;
  LOCK;
  const CSPS_INFO* c = platform ? platform : &s.csps;
  json body{{"userToken", std::string(userToken)}};
  // Each non-empty text field is sent, read up to its size; empty ones are left out so the
  // platform keeps them.
  struct {
    const char* k;
    const char* v;
    std::size_t n;
  } fields[] = {{"phoneNumber", info->phoneNumber, 16}, {"mail", info->mail, 64}, {"nickname", info->nickname, 32},
                {"birthday", info->birthday, 16}, {"city", info->city, 32}};
  for (auto& f : fields)
    if (f.v[0]) body[f.k] = text(f.v, f.n);
  if (info->sex) body["sex"] = info->sex;
  if (info->newPasswd[0]) {
    json pk;
    // The platform's public key is fetched from the same platform the update goes to, and the new
    // password is sealed to it.
    if (unsigned rv = call(s, c, "/v1/platform/pubkey", nullptr, "", &pk)) return rv;
    std::string h;
    Bytes pub;
    if (!get(pk, "pubkey", &h) || !unhex(h, &pub) || pub.size() != 64) return ZEL_ERR_PROTOCOL;
    Bytes cipher;
    if (unsigned rv = seal_password(pub.data(), text(info->newPasswd, 32), &cipher)) return rv;
    body["newPassword"] = hex(cipher);
  }
  json ans;
  return call(s, c, "/v1/users/update", &body, "", &ans);
}

// verify->img: room for verify->imgLen bytes on entry; the PGM image and
// its length on return (ZEL_ERR_BUFFER with the length needed).
ZEL_API unsigned int ZEL_UserGetImgCode(const CSPS_INFO* platform, USER_VERIFICATION_INFO* verify) {
  if (!verify) return ZEL_ERR_PARAM;
  LOCK;
  json body = json::object(), ans;
  if (unsigned rv = call(s, platform ? platform : &s.csps, "/v1/users/imgCode", &body, "", &ans)) return rv;
  std::string id, img;
  Bytes b;
  // The id must be at most 127 characters and the image non-empty hex.
  if (!get(ans, "imgCodeID", &id) || id.size() > 127 || !get(ans, "img", &img) || !unhex(img, &b) || b.empty())
    return ZEL_ERR_PROTOCOL;
  // The id is written before the buffer check, so a retry with a larger buffer sends a new request
  // and overwrites imgCodeID again.
  put(verify->imgCodeID, sizeof verify->imgCodeID, id);
  if (!verify->img || verify->imgLen < b.size()) {
    verify->imgLen = static_cast<std::uint32_t>(b.size());
    return ZEL_ERR_BUFFER;
  }
  std::memcpy(verify->img, b.data(), b.size());
  verify->imgLen = static_cast<std::uint32_t>(b.size());
  return ZEL_OK;
}

// kind 1 mail, 2 phone; the code is valid for five minutes.
ZEL_API unsigned int ZEL_UserGetVerifyCode(const CSPS_INFO* platform, const char* receiver, int kind) {
  // The receiver must be 1 to 63 characters and the kind 1 or 2. The code is sent out by the
  // platform; nothing comes back but the result code.
  if (!receiver || !receiver[0] || strnlen(receiver, 64) > 63 || (kind != 1 && kind != 2)) return ZEL_ERR_PARAM;
  LOCK;
  json body{{"receiver", std::string(receiver)}, {"kind", kind}}, ans;
  return call(s, platform ? platform : &s.csps, "/v1/users/verifyCode", &body, "", &ans);
}

ZEL_API unsigned int ZEL_UserJoinOrganization(const CSPS_INFO* platform, const char* userToken, const char* orgCode) {
  // The organisation code must be 1 to 63 characters.
  if (!orgCode || !orgCode[0] || strnlen(orgCode, 64) > 63) return ZEL_ERR_PARAM;
  if (!userToken || !userToken[0]) return ZEL_ERR_NO_TOKEN;
  LOCK;
  json body{{"userToken", std::string(userToken)}, {"orgCode", std::string(orgCode)}}, ans;
  return call(s, platform ? platform : &s.csps, "/v1/orgs/join", &body, "", &ans);
}

ZEL_API unsigned int ZEL_UserSearchOrganization(const CSPS_INFO* platform, const char* userToken,
                                                USER_ORG_STATUSES** orgs) {
  if (!orgs) return ZEL_ERR_PARAM;
  if (!userToken || !userToken[0]) return ZEL_ERR_NO_TOKEN;
  LOCK;
  json body{{"userToken", std::string(userToken)}}, ans;
  if (unsigned rv = call(s, platform ? platform : &s.csps, "/v1/orgs/search", &body, "", &ans)) return rv;
  // At most 1000 organisations. The caller releases the result with ZEL_Free(orgs,
  // "USER_ORG_STATUSES", 0).
  if (!ans.contains("orgs") || !ans["orgs"].is_array() || ans["orgs"].size() > 1000) return ZEL_ERR_PROTOCOL;
  auto& list = ans["orgs"];
  auto* o = static_cast<USER_ORG_STATUSES*>(std::calloc(1, sizeof(USER_ORG_STATUSES)));
  if (!o) return ZEL_ERR_MEMORY;
  if (!list.empty() &&
      !(o->orgStatusList = static_cast<USER_ORG_STATUS*>(std::calloc(list.size(), sizeof(USER_ORG_STATUS))))) {
    std::free(o);
    return ZEL_ERR_MEMORY;
  }
  for (auto& e : list) {
    USER_ORG_STATUS& u = o->orgStatusList[o->orgCnt++];
    std::string v;
    std::int32_t st = 0;
    if (get(e, "orgCode", &v)) put(u.orgCode, sizeof u.orgCode, v);
    if (get(e, "orgName", &v)) put(u.orgName, sizeof u.orgName, v);
    get(e, "status", &st);
    u.status = st;
  }
  *orgs = o;
  return ZEL_OK;
}

// ---- cross-platform key blocks ----------------------------------------------------------
// blocks->blockCnt > 0: the first block is taken in (from the peer
// platform). blocks->blockCnt == 0: on return it holds the block for the
// peer's platform, if the peer belongs to another one; release its list
// with ZEL_Free(blocks->blockInfoList, "BLOCK_INFO", 0).
ZEL_API unsigned int ZEL_ApplyKeyWithSessionIDandBlock(const char* token, int businessType, const APP_INFO* peer,
                                                       const char* sessionID, int role, unsigned int keyLen,
                                                       BLOCK_INFOS* blocks, ZEL_KEY_HANDLE* key) {
  // The same limits as ZEL_ApplyKeyWithSessionID, plus block handling through
  // "/v1/blocks/session". A null blocks means no block goes in or out.
  if (!peer || !sessionID || !key || strnlen(sessionID, 65) > 64 || !sessionID[0]) return ZEL_ERR_PARAM;
  if (businessType < 1 || businessType > 4 || role < 0 || role > 1 || keyLen < 16 || keyLen > 64) return ZEL_ERR_PARAM;
  if (blocks && (blocks->blockCnt < 0 || (blocks->blockCnt > 0 && !blocks->blockInfoList))) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  json body = session_body(businessType, peer, sessionID, role, keyLen), ans;
  // Only the first incoming block is sent; further ones are ignored.
  if (blocks && blocks->blockCnt > 0 && !block_json(blocks->blockInfoList[0], &body["block"])) return ZEL_ERR_PARAM;
  if (unsigned rv = call(s, &s.csps, "/v1/blocks/session", &body, token, &ans)) return rv;
  if (unsigned rv = take_key(s, ans, key)) return rv;
  // A returned block is taken only when the caller passed blockCnt 0. Anything but exactly one
  // block destroys the new key and returns ZEL_ERR_PROTOCOL, so the caller gets both or neither.
  if (blocks && blocks->blockCnt == 0 && ans.contains("blocks") && !ans["blocks"].empty()) {
    int n = 0;
    BLOCK_INFO* list = blocks_of(ans["blocks"], &n);
    if (!list || n != 1) {
      for (int i = 0; list && i < n; i++) std::free(list[i].key_block);
      std::free(list);
      ZEL_DestoryKey_locked(s, *key);
      *key = nullptr;
      return ZEL_ERR_PROTOCOL;
    }
    blocks->blockCnt = 1;
    blocks->blockInfoList = list;
  }
  return ZEL_OK;
}

// With `blocks`, *blocks receives one block per other platform among the
// members (ZEL_Free(*blocks, "BLOCK_INFOS", 0)); without, this is
// ZEL_CreateGroupAndApplyKey.
ZEL_API unsigned int ZEL_CreateGroupAndApplyKeyWithBlock(const char* token, unsigned int keyLen,
                                                         const GROUP_MEMBERS* members, char groupID[64],
                                                         BLOCK_INFOS** blocks, ZEL_KEY_HANDLE* key) {
  json ms;
  if (!groupID || !key || keyLen < 16 || keyLen > 64 || !members_json(members, &ms)) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  // wantBlocks tells the platform whether the caller asked for blocks. The blocks are decoded
  // before take_key, so a bad list fails before any key exists.
  json body{{"keyLen", keyLen}, {"members", ms}, {"wantBlocks", blocks != nullptr}}, ans;
  if (unsigned rv = call(s, &s.csps, "/v1/blocks/groupCreate", &body, token, &ans)) return rv;
  std::string gid;
  if (!get(ans, "groupID", &gid) || gid.size() > 63) return ZEL_ERR_PROTOCOL;
  BLOCK_INFOS* out = nullptr;
  if (blocks && ans.contains("blocks") && !ans["blocks"].empty()) {
    out = static_cast<BLOCK_INFOS*>(std::calloc(1, sizeof(BLOCK_INFOS)));
    int n = 0;
    if (!out || !(out->blockInfoList = blocks_of(ans["blocks"], &n))) {
      std::free(out);
      return ZEL_ERR_PROTOCOL;
    }
    out->blockCnt = n;
  }
  // If the key cannot be taken, the decoded blocks are freed and *blocks and groupID stay
  // untouched.
  if (unsigned rv = take_key(s, ans, key)) {
    if (out) ZEL_Free(out, "BLOCK_INFOS", 0);
    return rv;
  }
  put(groupID, 64, gid);
  // *blocks is null when the platform returned no blocks.
  if (blocks) *blocks = out;
  return ZEL_OK;
}

// A block with a length takes the group in from its platform first.
ZEL_API unsigned int ZEL_ApplyKeyWithGroupIDandBlock(const char* token, const char* groupID, BLOCK_INFO* block,
                                                     ZEL_KEY_HANDLE* key) {
  // Takes no lock until the token is present. A null block or one with blockLen 0 sends no block;
  // any other block must pass block_json.
  if (!groupID || !key || !groupID[0] || strnlen(groupID, 64) > 63) return ZEL_ERR_PARAM;
  if (unsigned rv = need_token(token)) return rv;
  LOCK;
  if (unsigned rv = need_init(s)) return rv;
  json body{{"groupID", std::string(groupID)}}, ans;
  if (block && block->blockLen != 0 && !block_json(*block, &body["block"])) return ZEL_ERR_PARAM;
  if (unsigned rv = call(s, &s.csps, "/v1/blocks/groupKey", &body, token, &ans)) return rv;
  return take_key(s, ans, key);
}

ZEL_API unsigned int ZEL_GetSDKVersion(SDK_INFO* info) {
  // Fixed values, with no lock and no need for ZEL_Init.
  if (!info) return ZEL_ERR_PARAM;
  std::memset(info, 0, sizeof *info);
  info->version.major = 1;
  info->version.minor = 0;
  info->version.build = 0;
  put(info->version.revision, sizeof info->version.revision, "-sim");
  put(info->manufacturer, sizeof info->manufacturer, "skf-media project");
  return ZEL_OK;
}

// Uses copy_token's length rules.
ZEL_API unsigned int ZEL_GetSDKInnerVersion(char* out, unsigned int* len) { return copy_token(kInnerVersion, out, len); }

ZEL_API unsigned int ZELI_GetSEProvider(int* provider) {
  // Parses the current UkeyType setting, which can differ from the medium opened by the last
  // ZEL_Init. "6" gives 6, while "6x" gives -1.
  if (!provider) return ZEL_ERR_PARAM;
  LOCK;
  char* end = nullptr;
  long v = std::strtol(s.settings["UkeyType"].c_str(), &end, 10);
  *provider = end && *end == '\0' ? static_cast<int>(v) : -1;
  return ZEL_OK;
}

// Returns a fixed string for each known code and a default text for anything else, never null.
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
    case ZEL_ERR_FILL_BAD: return "安全介质上的充注密钥不存在或已损坏";
    case ZEL_ERR_FILL_EXHAUSTED: return "充注密钥已用完";
    case ZEL_ERR_CODE: return "验证码缺失、错误或已过期";
    case ZEL_ERR_BLOCK: return "密钥块格式错误、不属于本平台或不是受信任平台签发";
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

// type picks which inner list to free before the outer record. Null p is ZEL_OK, and an unknown
// type is ZEL_ERR_PARAM with nothing freed. The unnamed int is ignored. Meant only for memory
// these calls handed out through calloc and malloc.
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
    // Each block's key_block is freed, then the list, then the record itself below.
    for (int i = 0; i < b->blockCnt; i++) std::free(b->blockInfoList[i].key_block);
    std::free(b->blockInfoList);
  } else {
    return ZEL_ERR_PARAM;
  }
  std::free(p);
  return ZEL_OK;
}

}  // extern "C"
