// Inside of the simulated card's SKF applet, shared by its command files:
// field reader, answers, session state and the applet's state.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <skfcrypto/sha1.h>
#include <skfcrypto/sm2.h>
#include <skfcrypto/sm3.h>
#include <skfcrypto/sm4.h>
#include <skfcrypto/util.h>

#include "skf_applet.h"

namespace sdsim::skf {

namespace sm2 = skfcrypto::sm2;

constexpr std::uint8_t kAid[] = {0xA0, 0x00, 0x00, 0x00, 'L', 'u', 'm', 'i', 'n', 'a', '.', 'I', 'o', 'T'};
// List answers carry at most this many bytes each; per the status words, 6A 9F marks that more
// list bytes follow, and Session::list_rest holds them.
constexpr std::size_t kListPiece = 200;  // list bytes per answer
// Used by certificate export (0x4E): a 600-byte certificate plus its 4-byte length prefix leaves
// in pieces of 240, 240 and 124 bytes, the first two ending in 6A 9E.
constexpr std::size_t kCertPiece = 240;  // certificate bytes per answer
constexpr std::size_t kMaxApps = 8;
constexpr std::size_t kMaxContainers = 16;
constexpr std::size_t kMaxFiles = 32;
constexpr std::uint64_t kKeyStoreSize = 4096ull * 480;  // the simulator's default hidden area
// Account bits tested by allowed() against a session's verified mask; kAnyone passes without
// looking at it.
constexpr std::uint32_t kAdmin = 0x01, kUser = 0x10, kAnyone = 0xFF;

// Algorithm identifiers compared by the cipher commands in key_cmd and by enveloped key import;
// MAC operations run as CBC whatever is given.
constexpr std::uint32_t kSm4Ecb = 0x401, kSm4Cbc = 0x402, kSm4Mac = 0x410;

inline AppletStep sw(std::uint16_t v) { return AppletStep::status(v); }
// Appends 90 00 after the answer data; sw() answers with a status word alone.
inline AppletStep ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return AppletStep::answer(std::move(data));
}

// Big-endian writers; put32 is two put16 calls, high half first.
inline void put16(Bytes& b, std::uint32_t v) { b.push_back(std::uint8_t(v >> 8)); b.push_back(std::uint8_t(v)); }
inline void put32(Bytes& b, std::uint32_t v) { put16(b, v >> 16); put16(b, v & 0xFFFF); }
inline void put(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

// Reads the fields of a command's data in order; any read past the end
// marks the command as too short.
class Fields {
 public:
  // Keeps only a view of the command data, which must outlive the reader.
  explicit Fields(std::span<const std::uint8_t> d) : d_(d) {}
  std::span<const std::uint8_t> take(std::size_t n) {
    // A short read marks the reader bad and jumps to the end, so every later read also fails and
    // returns an empty span; callers read all their fields, then check bad() once. The subtraction
    // cannot underflow because pos_ never passes the end.
    if (d_.size() - pos_ < n) { bad_ = true; pos_ = d_.size(); return {}; }
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Returns 0 once the reader is bad, so a failed read still yields a defined value.
  std::uint16_t u16() { auto s = take(2); return bad_ ? 0 : std::uint16_t(s[0] << 8 | s[1]); }
  std::uint32_t u32() {
    auto s = take(4);
    return bad_ ? 0 : std::uint32_t(s[0]) << 24 | std::uint32_t(s[1]) << 16 | std::uint32_t(s[2]) << 8 | s[3];
  }
  std::string text(std::size_t n) {
    auto s = take(n);
    std::string t(s.begin(), s.end());
    // Cuts at the first NUL of the fixed-size field: the 6 bytes "abc" 00 00 00 give "abc".
    t.resize(strnlen(t.c_str(), t.size()));
    return t;
  }
  // Never fails: takes exactly what is left, possibly nothing.
  std::span<const std::uint8_t> rest() { return take(d_.size() - pos_); }
  bool bad() const { return bad_; }
  std::size_t left() const { return d_.size() - pos_; }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

// The PIN key is the first 16 bytes of SHA-1 over a 16-byte padded block; the full 20-byte digest
// is wiped afterwards.
inline std::array<std::uint8_t, 16> pin_key(std::span<const std::uint8_t> padded16) {
  std::uint8_t h[20];
  skfcrypto::sha1(padded16.data(), 16, h);
  std::array<std::uint8_t, 16> k;
  std::copy(h, h + 16, k.begin());
  skfcrypto::secure_wipe(h, sizeof h);
  return k;
}

// Pads a PIN with zeros to 16 bytes, or truncates it: "123456" becomes its 6 bytes followed by 10
// zeros, and a 20-byte PIN keeps its first 16.
inline std::array<std::uint8_t, 16> pin_key(const std::string& pin) {
  std::uint8_t block[16] = {};
  std::memcpy(block, pin.data(), std::min<std::size_t>(pin.size(), 16));
  return pin_key(std::span<const std::uint8_t>(block, 16));
}

// Processes n / 16 whole blocks, so any trailing partial block is ignored; decryption runs the
// same routine with reversed round keys.
inline void sm4_ecb(const std::uint8_t key[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool decrypt) {
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(key, rk);
  if (decrypt) skfcrypto::sm4_reverse_round_keys(rk);
  skfcrypto::sm4_ecb(rk, in, out, n / 16);
  skfcrypto::secure_wipe(rk, sizeof rk);
}

// Up to 16 tries, each taking 32 random bytes reduced once modulo n; a try is kept when
// derive_public accepts it. Returns false if the random source fails or all 16 tries are rejected.
inline bool random_scalar(std::uint8_t d[32], std::uint8_t pub[64]) {
  for (int i = 0; i < 16; ++i) {
    if (!skfcrypto::random_bytes(d, 32)) return false;
    sm2::reduce_once_mod_n(d, d);
    if (sm2::derive_public(d, pub)) return true;
  }
  return false;
}

struct SessionKey {
  std::uint32_t alg = 0;
  std::array<std::uint8_t, 16> key{};
  // The operation under way: 0 none, 1 encrypting, 2 decrypting, 3 MAC.
  int op = 0;
  // Mode fixed when the operation starts; it is always kSm4Cbc for a MAC.
  std::uint32_t op_alg = 0;
  // Chaining value passed to each CBC call; for a MAC it is the value returned as the result. It
  // is zeroed for ECB.
  std::array<std::uint8_t, 16> iv{};
  // Fewer than 16 bytes, kept between update calls until a block fills.
  Bytes pending;  // bytes of an incomplete block
};

// Initiator state kept from agreement command 0x82 until 0x86: the owning application and
// container, the temporary key pair, and the initiator's ID used for its Z value.
struct Agreement {
  std::uint32_t alg = 0;
  std::uint16_t app = 0, cont = 0;
  std::array<std::uint8_t, 32> temp_d{};
  std::array<std::uint8_t, 64> temp_pub{};
  Bytes id;
};

// State of one host process, kept in Impl::sessions under its id.
struct Session {
  bool selected = false;
  bool devauth = false;
  std::optional<std::array<std::uint8_t, 8>> challenge;
  std::map<std::uint16_t, std::uint32_t> logged;       // application -> accounts verified
  std::map<std::uint16_t, std::uint16_t> last_created; // application -> container made last
  Bytes list_rest;                                     // list bytes still to send
  // Certificate export under way, identified by application, container and flag; a request for any
  // other target starts over.
  struct CertOut { std::uint16_t app, cont; std::uint8_t flag; Bytes rest; };
  std::optional<CertOut> cert_out;
  // Certificate import under way: the announced total and the bytes collected so far.
  struct CertIn { std::uint16_t app, cont; std::uint8_t flag; std::uint32_t total; Bytes got; };
  std::optional<CertIn> cert_in;
  // Selects whether the update and finish steps use sm3 or sha1.
  int digest = 0;  // 0 none, 1 SM3, 2 SHA-1
  skfcrypto::Sm3 sm3;
  skfcrypto::Sha1 sha1;
  std::uint64_t write_answer = 0;  // key-store offset to answer after a store
};

struct SkfApplet::Impl {
  std::string state_dir;
  Card card;
  // Session keys and agreements below are held by the applet, not by a session, so their handles
  // are shared by all host processes.
  std::map<std::uint32_t, Session> sessions;
  std::map<std::uint16_t, SessionKey> keys;
  // Handles count up from 1 and wrap from 65535 back to 1, skipping 0; after a wrap, a new key
  // overwrites any key still held under the same number.
  std::uint16_t next_key = 1;
  std::map<std::uint16_t, Agreement> agreements;
  std::uint16_t next_agreement = 1;

  // The factory device key is set before load() runs, so it stays in force unless load() replaces
  // it.
  explicit Impl(std::string dir) : state_dir(std::move(dir)) {
    std::memcpy(card.devkey.data(), kFactoryDevKey, 16);
    load();
  }

  std::string path() const { return state_dir + "/" + kStateFile; }

  void load();
  // Writes the whole state to a new file and renames it over the old one,
  // so that a simulator stopped at any point leaves either state complete.
  bool save();
  // Passes the answer through only if the state was written; otherwise answers 65 81 whatever the
  // step was, while the change stays in memory.
  AppletStep saved(AppletStep step) { return save() ? step : sw(0x6581); }

  // Copies exactly the first 16 bytes of value, so callers must pass at least 16.
  std::uint16_t new_key(std::uint32_t alg, std::span<const std::uint8_t> value) {
    std::uint16_t id = next_key++;
    if (next_key == 0) next_key = 1;
    SessionKey k;
    k.alg = alg;
    std::copy(value.begin(), value.begin() + 16, k.key.begin());
    keys[id] = k;
    return id;
  }

  bool allowed(Session& s, std::uint16_t app, std::uint32_t rights) {
    if (rights == kAnyone) return true;
    // operator[] adds a zero entry for an application never verified. Any shared bit is enough:
    // logged 0x11 with rights kUser gives true.
    return (s.logged[app] & rights) != 0;
  }

  AppletStep dispatch(Session& s, std::uint32_t pid, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                      std::uint8_t p2, std::uint8_t p3, std::span<const std::uint8_t> data);

  // Device.
  AppletStep dev_info();
  AppletStep random(Session& s, std::uint8_t le);
  AppletStep dev_auth(Session& s, std::span<const std::uint8_t> data);
  AppletStep change_dev_key(Session& s, std::span<const std::uint8_t> data);
  AppletStep create_app(Session& s, std::span<const std::uint8_t> data);
  AppletStep delete_app(Session& s, std::span<const std::uint8_t> data);
  AppletStep list(Session& s, const Bytes& all);
  // Application.
  AppletStep verify_pin(Session& s, std::uint8_t type, std::span<const std::uint8_t> data);
  AppletStep change_pin(Session& s, std::uint8_t type, std::span<const std::uint8_t> data);
  AppletStep unblock_pin(Session& s, std::span<const std::uint8_t> data);
  AppletStep create_file(Session& s, std::uint16_t app, std::span<const std::uint8_t> data);
  AppletStep read_file(Session& s, std::span<const std::uint8_t> data);
  AppletStep write_file(Session& s, std::span<const std::uint8_t> data);
  // Containers.
  Container* container(Session& s, Application* a, std::uint16_t cid);
  AppletStep container_cmd(Session& s, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                           std::span<const std::uint8_t> data);
  AppletStep import_cert_piece(Session& s, std::uint8_t p1, std::span<const std::uint8_t> data);
  // Session keys, cipher, hash, MAC.
  AppletStep key_cmd(Session& s, std::uint8_t ins, std::span<const std::uint8_t> data);
  AppletStep digest_cmd(Session& s, std::uint8_t ins, std::uint8_t p2, std::span<const std::uint8_t> data);
  // External keys.
  AppletStep ext_cmd(std::uint8_t ins, std::uint8_t p1, std::span<const std::uint8_t> data);
};


}  // namespace sdsim::skf
