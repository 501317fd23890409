// The platform's calls: typed request fields, authentication by token, keys,
// groups and user accounts over the SQLite state.
#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zel_codes.h"

using nlohmann::json;


namespace zelp {
namespace {

// Thrown by handlers to end a call with an HTTP status, a result code and a message; reply turns
// it into the JSON error answer, and any other exception becomes a 500 with ZEL_ERR_SERVER.
struct ApiError {
  int http;
  unsigned code;
  std::string message;
};

// Both throw and never return, so code after a failed check may assume the check held; bad is the
// 400 ZEL_ERR_BAD_REQUEST case used for malformed fields.
[[noreturn]] void fail(int http, unsigned code, const std::string& msg) { throw ApiError{http, code, msg}; }
[[noreturn]] void bad(const std::string& msg) { fail(400, ZEL_ERR_BAD_REQUEST, msg); }


std::int64_t now() { return static_cast<std::int64_t>(time(nullptr)); }

// Text "YYYY-MM-DD HH:MM:SS" in the server's local zone. Create and apply times are stored this
// way, and group_key compares it as text with a group's lastTime, which works because the
// fixed-width fields sort in time order.
std::string local_time(std::int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// Typed access to request fields; a missing or mistyped field is a bad request.
std::string str(const json& j, const char* k, std::size_t max = 256, bool required = true) {
  // An absent field and a JSON null count the same; an optional field then comes back empty, so
  // callers cannot tell it from an empty string. max is in bytes: appAccount with 63 leaves room
  // for the NUL of the SDK's 64-byte field.
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) {
    if (required) bad(std::string("missing field ") + k);
    return {};
  }
  if (!it->is_string()) bad(std::string("field ") + k + " must be text");
  std::string s = it->get<std::string>();
  if (s.size() > max) bad(std::string("field ") + k + " is too long");
  if (s.find('\0') != std::string::npos) bad(std::string("field ") + k + " holds a NUL");
  return s;
}
// lo and hi are inclusive, and def is used only when the field is absent or null, never for an
// out-of-range value: keyLen missing with def 16 gives 16, keyLen 8 against lo 16 is a bad
// request, and 16.0 is refused as not an integer.
std::int64_t num(const json& j, const char* k, std::int64_t lo, std::int64_t hi, std::optional<std::int64_t> def = {}) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) {
    if (def) return *def;
    bad(std::string("missing field ") + k);
  }
  if (!it->is_number_integer()) bad(std::string("field ") + k + " must be an integer");
  // Above the signed range the value would wrap to a negative one.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    bad(std::string("field ") + k + " is out of range");
  std::int64_t v = it->get<std::int64_t>();
  if (v < lo || v > hi) bad(std::string("field ") + k + " is out of range");
  return v;
}
// The text limit is twice max because each byte takes two hex digits; signPub with min and max 64
// needs exactly 128 digits.
Bytes hexfield(const json& j, const char* k, std::size_t min, std::size_t max) {
  auto b = unhex(str(j, k, 2 * max));
  if (!b || b->size() < min || b->size() > max) bad(std::string("field ") + k + " must be hex of the right length");
  return *b;
}

// The party text is the key for accounts, tokens, grants, group members and apply records; appType
// 1, account alice and platform P give "1|alice|P".
std::string party_of(std::int64_t app_type, const std::string& account, const std::string& csp) {
  // '|' joins the parts; inside one, "a|b" at "c" and "a" at "b|c" would be
  // the same party.
  if (account.find('|') != std::string::npos || csp.find('|') != std::string::npos)
    bad("an account or platform id may not hold '|'");
  return std::to_string(app_type) + "|" + account + "|" + csp;
}

// A member or peer as a request names it; party() builds the same text as party_of, so a member
// row matches the party its own token authenticates as.
struct Member {
  std::int64_t app_type;
  std::string account, csp;
  std::string party() const { return party_of(app_type, account, csp); }
};

}  // namespace

// Holds the options, the database and the platform key. Every POST handler runs under the database
// mutex taken in handle, so handlers use db_ one at a time and each transaction sees no
// interleaved writes.
class Platform::Impl {
 public:
  Impl(const Options& o, Db& db, PlatformKey key) : o_(o), db_(db), key_(std::move(key)) {}

  // The one GET call, answered without the lock; it hands out the public key that clients encrypt
  // passwords to before password_of decrypts them.
  static constexpr const char* kPubkeyPath = "/v1/platform/pubkey";

  // The POST calls: path, whether a token is needed, and the handler.
  struct Call {
    const char* path;
    // When true, handle resolves the Authorization header to a party before the handler runs, and
    // a missing, unknown or expired token ends the call with 401.
    bool authed;
    // Receives the Impl, the parsed body and the caller's party, which is empty for calls that
    // need no token.
    json (*fn)(Impl&, const json&, const std::string&);
  };
  // Built once on first use; calls() reads the same table, so a path added here is both registered
  // with the HTTP server by main and dispatched by handle.
  static const std::vector<Call>& table() {
    using S = const std::string&;
    static const std::vector<Call> t = {
        {"/v1/probe", false, [](Impl& i, const json&, S) { return json{{"cspID", i.o_.csp_id}}; }},
        {"/v1/auth/challenge", false, [](Impl& i, const json& j, S) { return i.challenge(j); }},
        {"/v1/auth/response", false, [](Impl& i, const json& j, S) { return i.respond(j); }},
        {"/v1/keys/session", true, [](Impl& i, const json& j, S p) { return i.session_key(j, p); }},
        {"/v1/keys/byid", true, [](Impl& i, const json& j, S p) { return i.key_by_id(j, p); }},
        {"/v1/keys/export", true, [](Impl& i, const json& j, S p) { return i.export_key(j, p); }},
        {"/v1/keys/wrap", true, [](Impl& i, const json& j, S p) { return i.wrap_key(j, p); }},
        {"/v1/groups/create", true, [](Impl& i, const json& j, S p) { return i.group_create(j, p, false); }},
        {"/v1/groups/createAndApply", true, [](Impl& i, const json& j, S p) { return i.group_create(j, p, true); }},
        {"/v1/groups/key", true, [](Impl& i, const json& j, S p) { return i.group_key(j, p); }},
        {"/v1/groups/updateMembers", true, [](Impl& i, const json& j, S p) { return i.update_members(j, p); }},
        {"/v1/groups/find", true, [](Impl& i, const json& j, S p) { return i.find_groups(j, p); }},
        {"/v1/groups/delete", true, [](Impl& i, const json& j, S p) { return i.delete_group(j, p); }},
        {"/v1/groups/members", true, [](Impl& i, const json& j, S p) { return i.members(j, p); }},
        {"/v1/groups/applyRecords", true, [](Impl& i, const json& j, S p) { return i.records(j, p); }},
        {"/v1/groups/restrict", true, [](Impl& i, const json& j, S p) { return i.restrict(j, p); }},
        {"/v1/users/register", false, [](Impl& i, const json& j, S) { return i.user_register(j); }},
        {"/v1/users/login", false, [](Impl& i, const json& j, S) { return i.user_login(j); }},
        {"/v1/users/check", false, [](Impl& i, const json& j, S) { return i.user_check(j); }},
        {"/v1/users/unregister", false, [](Impl& i, const json& j, S) { return i.user_unregister(j); }},
        {"/v1/users/info", false, [](Impl& i, const json& j, S) { return i.user_info(j); }},
        {"/v1/users/update", false, [](Impl& i, const json& j, S) { return i.user_update(j); }},
        {"/v1/users/imgCode", false, [](Impl& i, const json&, S) { return i.img_code(); }},
        {"/v1/users/verifyCode", false, [](Impl& i, const json& j, S) { return i.verify_code(j); }},
        {"/v1/orgs/join", false, [](Impl& i, const json& j, S) { return i.org_join(j); }},
        {"/v1/orgs/search", false, [](Impl& i, const json& j, S) { return i.org_search(j); }},
        {"/v1/fill/create", false, [](Impl& i, const json& j, S) { return i.fill_create(j); }},
        {"/v1/fill/reportSN", true, [](Impl& i, const json& j, S p) { return i.fill_report(j, p); }},
        {"/v1/bind/unbind", true, [](Impl& i, const json&, S p) { return i.unbind(p); }},
        {"/v1/bind/status", true, [](Impl& i, const json& j, S p) { return i.bind_status(j, p); }},
        {"/v1/keys/reportPubkey", true, [](Impl& i, const json& j, S p) { return i.report_pubkey(j, p); }},
        {"/v1/blocks/session", true, [](Impl& i, const json& j, S p) { return i.block_session(j, p); }},
        {"/v1/blocks/groupCreate", true, [](Impl& i, const json& j, S p) { return i.block_group_create(j, p); }},
        {"/v1/blocks/groupKey", true, [](Impl& i, const json& j, S p) { return i.block_group_key(j, p); }},
    };
    return t;
  }

  // Order inside reply: parse the body, take the lock, authenticate, run the handler. A path not
  // in the table, or a method other than GET or POST, falls through to 404 with ZEL_ERR_NOT_FOUND.
  Answer handle(const std::string& method, const std::string& path, const std::string& authorization,
                const std::string& body) {
    if (method == "GET" && path == kPubkeyPath)
      return reply([&] { return json{{"pubkey", hex(key_.pub)}, {"cspID", o_.csp_id}}; });
    if (method == "POST") {
      for (const Call& c : table()) {
        if (path != c.path) continue;
        return reply([&] {
          // With exceptions turned off, parse returns a discarded value for malformed text, so a
          // broken body becomes a 400 instead of a 500.
          json j = json::parse(body, nullptr, false);
          if (j.is_discarded() || !j.is_object()) bad("body must be a JSON object");
          // The guard lives until the lambda returns, so the lock spans authentication, the
          // handler and its commit.
          std::lock_guard<std::mutex> g(db_.lock());
          std::string party = c.authed ? authenticate(authorization) : std::string();
          return c.fn(*this, j, party);
        });
      }
    }
    return {404, json{{"code", ZEL_ERR_NOT_FOUND}, {"message", "no such call"}}.dump()};
  }

 private:
  // On success the handler's object gets "code": 0 added. ApiError keeps its own status and code;
  // any other std::exception, such as a database error or a random-source failure, is logged and
  // answered as a bare 500 so its text never reaches the client.
  template <class F>
  Answer reply(F&& f) {
    try {
      json out = f();
      out["code"] = 0;
      return {200, out.dump()};
    } catch (const ApiError& e) {
      return {e.http, json{{"code", e.code}, {"message", e.message}}.dump()};
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zel-platform: internal error: %s\n", e.what());
      return {500, json{{"code", ZEL_ERR_SERVER}, {"message", "internal error"}}.dump()};
    }
  }

  // Every protected call names its network token; only its digest is kept.
  std::string authenticate(const std::string& h) {
    // The header must be "Bearer " followed by a non-empty token, at most 200 characters in all.
    // Lookup is by the SM3 digest of the token, and a token whose expiry equals the current second
    // is already refused.
    const std::string pre = "Bearer ";
    if (h.compare(0, pre.size(), pre) != 0 || h.size() == pre.size() || h.size() > 200)
      fail(401, ZEL_ERR_UNAUTHENTICATED, "token missing");
    Db::Stmt st(db_, "SELECT party, expires FROM tokens WHERE hash = ?");
    st.bind_blob(1, sm3(h.substr(pre.size())));
    if (!st.step()) fail(401, ZEL_ERR_UNAUTHENTICATED, "token unknown");
    if (st.integer(1) <= now()) fail(401, ZEL_ERR_UNAUTHENTICATED, "token expired");
    return st.text(0);
  }

  // appType 0..0xFFFFFFFF matches the uint32 appType of APP_INFO. A missing cspID means this
  // platform, so an account named with and without this platform's id is the same party.
  Member member_of(const json& m) {
    if (!m.is_object()) bad("a member must be an object");
    Member r{num(m, "appType", 0, 0xFFFFFFFFLL), str(m, "appAccount", 63), str(m, "cspID", 31, false)};
    if (r.account.empty()) bad("member account is empty");
    if (r.csp.empty()) r.csp = o_.csp_id;
    return r;
  }
  // members must be a JSON array of at most max entries (1000 by default); one malformed entry
  // fails the whole call before anything is written.
  std::vector<Member> members_of(const json& j, std::size_t max = 1000) {
    auto it = j.find("members");
    if (it == j.end() || !it->is_array()) bad("members must be a list");
    if (it->size() > max) bad("too many members");
    std::vector<Member> v;
    for (auto& m : *it) v.push_back(member_of(m));
    return v;
  }

  // Anyone may ask, known account or not. Each challenge has a random 16-byte id and 32 random
  // bytes, lives 120 seconds, and expired rows are swept in the same transaction; keyTag "AUTH"
  // and keySN 0 are fixed answers.
  json challenge(const json& j) {
    std::string account = str(j, "appAccount", 63), csp = str(j, "cspID", 31, false);
    if (account.empty()) bad("account is empty");
    // An application of this platform may leave its platform id out.
    std::string party = party_of(num(j, "appType", 0, 0xFFFFFFFFLL), account, csp.empty() ? o_.csp_id : csp);
    Bytes id = random(16), ch = random(32);
    Tx tx(db_);
    Db::Stmt(db_, "DELETE FROM challenges WHERE expires < ?").bind(1, now()).run();
    Db::Stmt(db_, "INSERT INTO challenges(id, party, challenge, expires) VALUES(?,?,?,?)")
        .bind(1, hex(id)).bind(2, party).bind_blob(3, ch).bind(4, now() + 120).run();
    tx.commit();
    return {{"challengeId", hex(id)}, {"challenge", hex(ch)}, {"keyTag", "AUTH"}, {"keySN", 0}};
  }

  // The first successful answer for a party binds its signing key; later answers must show the
  // same signing key, while spmID and the encryption key are replaced on each success. Each
  // refusal commits first so the deletion of the used challenge is kept even though fail throws.
  json respond(const json& j) {
    std::string id = str(j, "challengeId", 64);
    Bytes sign_pub = hexfield(j, "signPub", 64, 64), enc_pub = hexfield(j, "encPub", 64, 64);
    Bytes sig = hexfield(j, "signature", 64, 64);
    std::string spm = str(j, "spmID", 63);
    Tx tx(db_);
    Db::Stmt st(db_, "SELECT party, challenge, expires FROM challenges WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) fail(401, ZEL_ERR_UNAUTHENTICATED, "unknown challenge");
    std::string party = st.text(0);
    Bytes ch = st.blob(1);
    bool expired = st.integer(2) < now();
    // A challenge is good for one answer, right or wrong.
    Db::Stmt(db_, "DELETE FROM challenges WHERE id = ?").bind(1, id).run();
    if (expired) {
      tx.commit();
      fail(401, ZEL_ERR_UNAUTHENTICATED, "challenge expired");
    }
    Db::Stmt acc(db_, "SELECT sign_pub FROM accounts WHERE party = ?");
    acc.bind(1, party);
    bool known = acc.step();
    if (known && !same(acc.blob(0), sign_pub)) {
      tx.commit();
      fail(403, ZEL_ERR_FORBIDDEN, "this account is bound to another medium");
    }
    if (!sm2_verify(sign_pub, ch, sig)) {
      tx.commit();
      fail(401, ZEL_ERR_UNAUTHENTICATED, "signature does not verify");
    }
    // The encryption key is tested by wrapping 16 zero bytes to it; deliver later needs it to be a
    // valid point.
    if (sm2_wrap(enc_pub, Bytes(16)).empty()) bad("encryption key is not a curve point");
    auto [at, rest] = split_party(party);
    Db::Stmt(db_, "INSERT INTO accounts(party, app_type, app_account, csp_id, spm_id, sign_pub, enc_pub) VALUES(?,?,?,?,?,?,?) "
                  "ON CONFLICT(party) DO UPDATE SET spm_id = excluded.spm_id, enc_pub = excluded.enc_pub")
        .bind(1, party).bind(2, at).bind(3, rest.first).bind(4, rest.second).bind(5, spm).bind_blob(6, sign_pub)
        .bind_blob(7, enc_pub).run();
    // The token leaves the platform in clear only in this answer; the table keeps its SM3 digest,
    // valid for token_seconds, and expired tokens are swept here.
    std::string token = hex(random(32));
    Db::Stmt(db_, "DELETE FROM tokens WHERE expires < ?").bind(1, now()).run();
    Db::Stmt(db_, "INSERT INTO tokens(hash, party, expires) VALUES(?,?,?)")
        .bind_blob(1, sm3(token)).bind(2, party).bind(3, now() + o_.token_seconds).run();
    tx.commit();
    return {{"token", token}, {"validSeconds", o_.token_seconds}};
  }

  // Splits at the first and the last '|', which is exact because party_of refuses '|' inside the
  // account and platform id; "1|alice|P" gives {1, {"alice", "P"}}.
  static std::pair<std::int64_t, std::pair<std::string, std::string>> split_party(const std::string& p) {
    auto a = p.find('|'), b = p.rfind('|');
    return {std::stoll(p.substr(0, a)), {p.substr(a + 1, b - a - 1), p.substr(b + 1)}};
  }

  // After unbind the account row is gone, so key delivery for that party answers 401 until it
  // authenticates again.
  Bytes enc_pub_of(const std::string& party) {
    Db::Stmt st(db_, "SELECT enc_pub FROM accounts WHERE party = ?");
    st.bind(1, party);
    if (!st.step()) fail(401, ZEL_ERR_UNAUTHENTICATED, "account unknown");
    return st.blob(0);
  }

  struct KeyRow {
    std::string tag;
    std::int64_t sn, len;
    Bytes key;
  };

  // The tag is 16 random bytes as 32 hex digits and the key is len random bytes. The serial number
  // is one past the largest in the table (1 for the first key); it is computed in SQL, so it is
  // read back by tag.
  KeyRow new_key(std::int64_t len, const char* kind) {
    KeyRow k{hex(random(16)), 0, len, random(static_cast<std::size_t>(len))};
    Db::Stmt(db_, "INSERT INTO keys(key_tag, key_sn, key_len, key, kind, created) VALUES(?, "
                  "(SELECT IFNULL(MAX(key_sn), 0) + 1 FROM keys), ?, ?, ?, ?)")
        .bind(1, k.tag).bind(2, len).bind_blob(3, k.key).bind(4, std::string(kind)).bind(5, now()).run();
    Db::Stmt st(db_, "SELECT key_sn FROM keys WHERE key_tag = ?");
    st.bind(1, k.tag);
    st.step();
    k.sn = st.integer(0);
    return k;
  }
  // nullopt when the tag is unknown; callers decide whether that is a 404 or a 500.
  std::optional<KeyRow> load_key(const std::string& tag) {
    Db::Stmt st(db_, "SELECT key_sn, key_len, key FROM keys WHERE key_tag = ?");
    st.bind(1, tag);
    if (!st.step()) return std::nullopt;
    return KeyRow{tag, st.integer(0), st.integer(1), st.blob(2)};
  }
  // OR IGNORE makes a repeated grant harmless, as when both parties of a session are the same.
  void grant(const std::string& tag, const std::string& party) {
    Db::Stmt(db_, "INSERT OR IGNORE INTO key_parties(key_tag, party) VALUES(?,?)").bind(1, tag).bind(2, party).run();
  }
  // A party may use a key by a direct grant, by a grant to "spm:" plus the spmID of its bound
  // medium (as wrap_key makes), or by owning or currently belonging to a group whose key it is; a
  // member removed by update_members loses the group path at once.
  bool may_use(const std::string& tag, const std::string& party) {
    // A group's key follows the group's membership of the moment.
    Db::Stmt st(db_, "SELECT 1 FROM key_parties WHERE key_tag = ?1 AND (party = ?2 OR party = "
                     "(SELECT 'spm:' || spm_id FROM accounts WHERE party = ?2)) "
                     "UNION SELECT 1 FROM groups g WHERE g.key_tag = ?1 AND (g.owner = ?2 OR EXISTS "
                     "(SELECT 1 FROM group_members m WHERE m.group_id = g.group_id AND m.party = ?2))");
    st.bind(1, tag).bind(2, party);
    return st.step();
  }
  // The key leaves only SM2-encrypted to the caller's registered encryption key; a key longer than
  // the wrap can take or a lost account both end the call.
  json deliver(const KeyRow& k, const std::string& party) {
    Bytes w = sm2_wrap(enc_pub_of(party), k.key);
    if (w.empty()) fail(500, ZEL_ERR_SERVER, "cannot wrap");
    return {{"keyTag", k.tag}, {"keySN", k.sn}, {"keyLen", k.len}, {"wrapped", hex(w)}};
  }

  // role 0 makes the caller party a and the peer party b, role 1 the reverse, so alice (role 0,
  // peer bob) and bob (role 1, peer alice) both look up a=alice, b=bob and get one key. keyLen
  // only matters when the row or its key is missing.
  json session_key(const json& j, const std::string& me) {
    std::string sid = str(j, "sessionId", 64);
    if (sid.empty()) bad("session id is empty");
    std::int64_t bt = num(j, "businessType", 1, 4), role = num(j, "role", 0, 1), len = num(j, "keyLen", 16, 64, 16);
    Member peer{num(j, "peerAppType", 0, 0xFFFFFFFFLL), str(j, "peerAccount", 63), str(j, "peerCspID", 31, false)};
    if (peer.csp.empty()) peer.csp = o_.csp_id;
    // The caller and the callee of one session id meet in one row.
    std::string a = role == 0 ? me : peer.party(), b = role == 0 ? peer.party() : me;
    Tx tx(db_);
    Db::Stmt st(db_, "SELECT key_tag FROM sessions WHERE session_id = ? AND business = ? AND party_a = ? AND party_b = ?");
    st.bind(1, sid).bind(2, bt).bind(3, a).bind(4, b);
    std::optional<KeyRow> k;
    if (st.step()) k = load_key(st.text(0));
    if (!k) {
      k = new_key(len, "session");
      grant(k->tag, a);
      grant(k->tag, b);
      Db::Stmt(db_, "INSERT OR REPLACE INTO sessions VALUES(?,?,?,?,?)")
          .bind(1, sid).bind(2, bt).bind(3, a).bind(4, b).bind(5, k->tag).run();
    }
    json out = deliver(*k, me);
    tx.commit();
    return out;
  }

  // load_key runs first, then the access check, both folded into one 404.
  KeyRow usable_key(const std::string& tag, const std::string& me) {
    auto k = load_key(tag);
    // Another account's key and a key that does not exist look the same.
    if (!k || !may_use(tag, me)) fail(404, ZEL_ERR_NOT_FOUND, "no such key");
    return *k;
  }

  // keySN is optional; when given it must equal the stored serial, else the same 404 as an unknown
  // tag.
  json key_by_id(const json& j, const std::string& me) {
    KeyRow k = usable_key(str(j, "keyTag", 127), me);
    if (j.contains("keySN") && num(j, "keySN", 0, 0xFFFFFFFFLL) != k.sn) fail(404, ZEL_ERR_NOT_FOUND, "no such key");
    return deliver(k, me);
  }

  // The key is rewrapped to whatever valid public key the caller names, not to its registered one;
  // the point check runs before the key is even looked up.
  json export_key(const json& j, const std::string& me) {
    Bytes pub = hexfield(j, "exportPub", 64, 64);
    if (sm2_wrap(pub, Bytes(16)).empty()) bad("export key is not a curve point");
    KeyRow k = usable_key(str(j, "keyTag", 127), me);
    Bytes w = sm2_wrap(pub, k.key);
    return {{"wrapped", hex(w)}};
  }

  // A fresh 16-byte key granted to the caller and to "spm:" plus serverID, so any account bound to
  // a medium with that spmID may later fetch it by tag through may_use.
  json wrap_key(const json& j, const std::string& me) {
    std::string server = str(j, "serverID", 63);
    if (server.empty()) bad("server id is empty");
    Tx tx(db_);
    KeyRow k = new_key(16, "wrap");
    grant(k.tag, me);
    grant(k.tag, "spm:" + server);
    json out = deliver(k, me);
    tx.commit();
    return out;
  }

  // Owner and members may apply for the group's key; only the owner changes it.
  std::string owner_of(const std::string& gid) {
    // A missing group is a 404; callers compare the returned owner with the caller themselves.
    Db::Stmt st(db_, "SELECT owner FROM groups WHERE group_id = ?");
    st.bind(1, gid);
    if (!st.step()) fail(404, ZEL_ERR_NOT_FOUND, "no such group");
    return st.text(0);
  }
  bool is_member(const std::string& gid, const std::string& party) {
    Db::Stmt st(db_, "SELECT 1 FROM group_members WHERE group_id = ? AND party = ?");
    st.bind(1, gid).bind(2, party);
    return st.step();
  }
  // To a party neither owning nor in the group, the group looks absent (404), not forbidden.
  std::string visible_group(const json& j, const std::string& me) {
    std::string gid = str(j, "groupID", 63);
    std::string owner = owner_of(gid);
    if (owner != me && !is_member(gid, me)) fail(404, ZEL_ERR_NOT_FOUND, "no such group");
    return gid;
  }
  // Duplicates are ignored, and the member's parts are stored beside its party text so members()
  // can list them without splitting.
  void add_member(const std::string& gid, const Member& m) {
    Db::Stmt(db_, "INSERT OR IGNORE INTO group_members VALUES(?,?,?,?,?)")
        .bind(1, gid).bind(2, m.party()).bind(3, m.app_type).bind(4, m.account).bind(5, m.csp).run();
  }

  // A group always gets a key, 16 bytes when not applying. The owner is not added as a member;
  // owner_of covers it. With apply, the creator's delivery is recorded, so it counts against any
  // limit set later.
  json group_create(const json& j, const std::string& me, bool apply) {
    std::string name = str(j, "name", 16, false);
    std::vector<Member> ms = j.contains("members") ? members_of(j) : std::vector<Member>{};
    std::int64_t len = apply ? num(j, "keyLen", 16, 64, 16) : 16;
    Tx tx(db_);
    std::string gid = hex(random(16));
    KeyRow k = new_key(len, "group");
    Db::Stmt(db_, "INSERT INTO groups(group_id, owner, name, create_time, key_tag) VALUES(?,?,?,?,?)")
        .bind(1, gid).bind(2, me).bind(3, name).bind(4, local_time(now())).bind(5, k.tag).run();
    for (auto& m : ms) add_member(gid, m);
    json out{{"groupID", gid}};
    if (apply) {
      out.update(deliver(k, me));
      record_apply(gid, me);
    }
    tx.commit();
    return out;
  }

  // One row per delivery; seq gives the order used by records and the count used by group_key's
  // limit.
  void record_apply(const std::string& gid, const std::string& me) {
    auto [at, rest] = split_party(me);
    Db::Stmt(db_, "INSERT INTO apply_records(group_id, party, app_type, app_account, csp_id, apply_time) VALUES(?,?,?,?,?,?)")
        .bind(1, gid).bind(2, me).bind(3, at).bind(4, rest.first).bind(5, rest.second).bind(6, local_time(now())).run();
  }

  // visible_group confirmed the row inside this transaction, so the unchecked step finds it. A
  // negative apply_limit means no limit; with limit 3 a party's fourth application fails, counted
  // over all its past applications to the group.
  json group_key(const json& j, const std::string& me) {
    Tx tx(db_);
    std::string gid = visible_group(j, me);
    Db::Stmt g(db_, "SELECT key_tag, apply_limit, last_time FROM groups WHERE group_id = ?");
    g.bind(1, gid);
    g.step();
    std::string tag = g.text(0), last = g.text(2);
    std::int64_t limit = g.integer(1);
    if (limit >= 0) {
      Db::Stmt c(db_, "SELECT COUNT(*) FROM apply_records WHERE group_id = ? AND party = ?");
      c.bind(1, gid).bind(2, me);
      c.step();
      if (c.integer(0) >= limit) fail(403, ZEL_ERR_LIMIT, "application limit reached");
    }
    // An empty lastTime means no end; otherwise the text compare of two local_time strings
    // decides, so "2024-01-02 00:00:00" is past "2024-01-01 23:59:59".
    if (!last.empty() && local_time(now()) > last) fail(403, ZEL_ERR_LIMIT, "application period is over");
    auto k = load_key(tag);
    if (!k) fail(500, ZEL_ERR_SERVER, "group key lost");
    json out = deliver(*k, me);
    out["groupID"] = gid;
    record_apply(gid, me);
    tx.commit();
    return out;
  }

  // op and members are checked before the transaction. A non-owner gets the same 404 as an unknown
  // group; removing a party that is not a member is no error.
  json update_members(const json& j, const std::string& me) {
    std::string op = str(j, "op", 8);
    if (op != "add" && op != "reduce") bad("op must be add or reduce");
    std::vector<Member> ms = members_of(j);
    Tx tx(db_);
    std::string gid = str(j, "groupID", 63);
    if (owner_of(gid) != me) fail(404, ZEL_ERR_NOT_FOUND, "no such group");
    for (auto& m : ms) {
      if (op == "add")
        add_member(gid, m);
      else
        Db::Stmt(db_, "DELETE FROM group_members WHERE group_id = ? AND party = ?").bind(1, gid).bind(2, m.party()).run();
    }
    tx.commit();
    return json::object();
  }

  // "join" lists groups where the caller is a member row, so groups it only owns appear under
  // "owner" alone; both lists are in creation order.
  json find_groups(const json& j, const std::string& me) {
    std::string kind = str(j, "kind", 8);
    const char* sql = nullptr;
    if (kind == "owner")
      sql = "SELECT group_id, create_time, name FROM groups WHERE owner = ? ORDER BY rowid";
    else if (kind == "join")
      sql = "SELECT g.group_id, g.create_time, g.name FROM groups g JOIN group_members m ON g.group_id = m.group_id "
            "WHERE m.party = ? ORDER BY g.rowid";
    else
      bad("kind must be owner or join");
    Db::Stmt st(db_, sql);
    st.bind(1, me);
    json list = json::array();
    while (st.step()) list.push_back({{"groupID", st.text(0)}, {"createTime", st.text(1)}, {"name", st.text(2)}});
    return {{"groups", list}};
  }

  // Members, records and the group row go in one transaction; the key row stays, but may_use's
  // group path no longer reaches it.
  json delete_group(const json& j, const std::string& me) {
    std::string gid = str(j, "groupID", 63);
    Tx tx(db_);
    if (owner_of(gid) != me) fail(404, ZEL_ERR_NOT_FOUND, "no such group");
    for (const char* sql : {"DELETE FROM group_members WHERE group_id = ?", "DELETE FROM apply_records WHERE group_id = ?",
                            "DELETE FROM groups WHERE group_id = ?"})
      Db::Stmt(db_, sql).bind(1, gid).run();
    tx.commit();
    return json::object();
  }

  json members(const json& j, const std::string& me) {
    std::string gid = visible_group(j, me);
    Db::Stmt st(db_, "SELECT app_type, app_account, csp_id FROM group_members WHERE group_id = ? ORDER BY rowid");
    st.bind(1, gid);
    json list = json::array();
    while (st.step()) list.push_back({{"appType", st.integer(0)}, {"appAccount", st.text(1)}, {"cspID", st.text(2)}});
    return {{"members", list}};
  }

  // With alice at seq 3 and 7 and bob at 5, filter 1 (newest per party, by MAX(seq)) gives bob 5
  // then alice 7, and filter 2 (oldest, by MIN(seq)) gives alice 3 then bob 5; filter 0 lists all
  // three.
  json records(const json& j, const std::string& me) {
    std::string gid = visible_group(j, me);
    std::int64_t filter = num(j, "filter", 0, 2, 0);
    const char* sql = filter == 0 ? "SELECT app_type, app_account, csp_id, apply_time FROM apply_records WHERE group_id = ? ORDER BY seq"
                      : filter == 1 ? "SELECT app_type, app_account, csp_id, apply_time FROM apply_records WHERE seq IN "
                                      "(SELECT MAX(seq) FROM apply_records WHERE group_id = ? GROUP BY party) ORDER BY seq"
                                    : "SELECT app_type, app_account, csp_id, apply_time FROM apply_records WHERE seq IN "
                                      "(SELECT MIN(seq) FROM apply_records WHERE group_id = ? GROUP BY party) ORDER BY seq";
    Db::Stmt st(db_, sql);
    st.bind(1, gid);
    json list = json::array();
    while (st.step())
      list.push_back({{"appType", st.integer(0)}, {"appAccount", st.text(1)}, {"cspID", st.text(2)}, {"applyTime", st.text(3)}});
    return {{"records", list}};
  }

  // Members may only read (set 0); writing needs the owner. applyCnt is required when writing, -1
  // lifts the limit, and lastTime up to 19 characters fits the local_time form, an empty one
  // clearing the end; both are written together.
  json restrict(const json& j, const std::string& me) {
    std::string gid = str(j, "groupID", 63);
    Tx tx(db_);
    std::string owner = owner_of(gid);
    bool check_only = num(j, "set", 0, 1, 0) == 0;
    if (owner != me && (!check_only || !is_member(gid, me))) fail(404, ZEL_ERR_NOT_FOUND, "no such group");
    if (!check_only) {
      std::int64_t cnt = num(j, "applyCnt", -1, 0x7FFFFFFF);
      std::string last = str(j, "lastTime", 19, false);
      Db::Stmt(db_, "UPDATE groups SET apply_limit = ?, last_time = ? WHERE group_id = ?").bind(1, cnt).bind(2, last).bind(3, gid).run();
    }
    Db::Stmt st(db_, "SELECT apply_limit, last_time FROM groups WHERE group_id = ?");
    st.bind(1, gid);
    st.step();
    json out{{"applyCnt", st.integer(0)}, {"lastTime", st.text(1)}};
    tx.commit();
    return out;
  }

  // Passwords travel SM2-encrypted to the platform's key and rest as salted
  // PBKDF2-HMAC-SM3 digests.
  std::string password_of(const json& j, const char* field = "password") {
    // The bounds 98 and 161 leave 1 to 64 bytes of C2 after the 97 bytes of 0x04, C1 and C3, so a
    // password is 1 to 64 bytes.
    auto clear = sm2_unwrap(key_.priv, hexfield(j, field, 98, 97 + 64));
    if (!clear) bad("password is not encrypted to the platform key");
    std::string pw(clear->begin(), clear->end());
    if (pw.empty() || pw.find('\0') != std::string::npos) bad("password is empty");
    return pw;
  }
  std::string account_of(const json& j) {
    std::string a = str(j, "account", 63);
    if (a.empty()) bad("account is empty");
    return a;
  }
  // User tokens are kept apart from network tokens, by digest, with the same token_seconds
  // lifetime.
  std::string issue_user_token(const std::string& account) {
    std::string t = hex(random(32));
    Db::Stmt(db_, "INSERT INTO user_tokens(hash, account, expires) VALUES(?,?,?)")
        .bind_blob(1, sm3(t)).bind(2, account).bind(3, now() + o_.token_seconds).run();
    return t;
  }
  // "username" accounts prove themselves with a password; "mail" and "phone"
  // accounts with a code sent to that address (see verify_code).
  std::string account_type(const json& j) {
    std::string t = str(j, "accountType", 16, false);
    if (t.empty()) t = "username";
    if (t != "username" && t != "mail" && t != "phone") bad("accountType must be username, mail or phone");
    return t;
  }

  // For mail and phone accounts the code is checked, and so used up, before the existence check,
  // so registering a taken account still spends the code; their salt and digest stay empty. The
  // iteration count is stored per user so later runs with another --pbkdf2-iterations still verify
  // old digests.
  json user_register(const json& j) {
    std::string type = account_type(j), account = account_of(j);
    std::string pw;
    Bytes salt, h;
    if (type == "username") {
      pw = password_of(j);
      salt = random(16);
      h = pbkdf2_sm3(pw, salt, o_.pbkdf2_iterations);
    } else {
      check_code("verify_codes", account, str(j, "identityCode", 15));
    }
    Tx tx(db_);
    Db::Stmt ex(db_, "SELECT 1 FROM users WHERE account = ?");
    ex.bind(1, account);
    if (ex.step()) fail(409, ZEL_ERR_EXISTS, "account exists");
    // Code accounts have no password digest, so no password opens them.
    Db::Stmt(db_, "INSERT INTO users(account, salt, hash, iterations) VALUES(?,?,?,?)")
        .bind(1, account).bind_blob(2, salt).bind_blob(3, h).bind(4, static_cast<std::int64_t>(o_.pbkdf2_iterations)).run();
    std::string t = issue_user_token(account);
    tx.commit();
    return {{"userToken", t}};
  }

  static constexpr std::int64_t kFailuresBeforeImgCode = 5;

  // A code account needs only a fresh code, spent even when the account is unknown. For a username
  // account, after 5 failures the sixth try without imgCodeID gets 403 ZEL_ERR_CODE even with the
  // right password; a wrong image code fails before the password is checked and adds no failure.
  json user_login(const json& j) {
    std::string type = account_type(j), account = account_of(j);
    if (type != "username") {
      check_code("verify_codes", account, str(j, "identityCode", 15));
      Tx tx(db_);
      Db::Stmt st(db_, "SELECT 1 FROM users WHERE account = ?");
      st.bind(1, account);
      if (!st.step()) fail(401, ZEL_ERR_CREDENTIALS, "wrong account or code");
      std::string t = issue_user_token(account);
      tx.commit();
      return {{"userToken", t}};
    }
    std::string pw = password_of(j);
    {
      // After five failures in a row an image code must come with the password.
      Db::Stmt f(db_, "SELECT failures FROM users WHERE account = ?");
      f.bind(1, account);
      if (f.step() && f.integer(0) >= kFailuresBeforeImgCode) {
        std::string id = str(j, "imgCodeID", 127, false);
        if (id.empty()) fail(403, ZEL_ERR_CODE, "an image code is needed");
        check_code("img_codes", id, str(j, "imgCode", 15));
      }
    }
    Tx tx(db_);
    Db::Stmt st(db_, "SELECT salt, hash, iterations FROM users WHERE account = ?");
    st.bind(1, account);
    // An unknown account and a wrong password answer alike.
    if (!st.step() || !same(pbkdf2_sm3(pw, st.blob(0), static_cast<unsigned>(st.integer(2))), st.blob(1))) {
      Db::Stmt(db_, "UPDATE users SET failures = failures + 1 WHERE account = ?").bind(1, account).run();
      tx.commit();
      fail(401, ZEL_ERR_CREDENTIALS, "wrong account or password");
    }
    // A success resets the failure count, so the image code is needed again only after five new
    // failures in a row.
    Db::Stmt(db_, "UPDATE users SET failures = 0 WHERE account = ?").bind(1, account).run();
    std::string t = issue_user_token(account);
    tx.commit();
    return {{"userToken", t}};
  }
  // The user behind the user token of a request.
  std::string user_of(const json& j) {
    Db::Stmt st(db_, "SELECT account, expires FROM user_tokens WHERE hash = ?");
    st.bind_blob(1, sm3(str(j, "userToken", 128)));
    if (!st.step() || st.integer(1) <= now()) fail(401, ZEL_ERR_UNAUTHENTICATED, "user token unknown or expired");
    return st.text(0);
  }
  json user_check(const json& j) { return {{"account", user_of(j)}}; }

  // The account row, every user token, the profile and all organisation memberships go in one
  // transaction.
  json user_unregister(const json& j) {
    Tx tx(db_);
    std::string account = user_of(j);
    for (const char* sql : {"DELETE FROM users WHERE account = ?", "DELETE FROM user_tokens WHERE account = ?",
                            "DELETE FROM user_info WHERE account = ?", "DELETE FROM org_members WHERE account = ?"})
      Db::Stmt(db_, sql).bind(1, account).run();
    tx.commit();
    return json::object();
  }

  // Without a profile row, the answer carries empty texts and sex 0.
  json user_info(const json& j) {
    std::string account = user_of(j);
    Db::Stmt st(db_, "SELECT phone, mail, sex, nickname, birthday, city FROM user_info WHERE account = ?");
    st.bind(1, account);
    json out{{"account", account}, {"phoneNumber", ""}, {"mail", ""}, {"sex", 0}, {"nickname", ""}, {"birthday", ""}, {"city", ""}};
    if (st.step()) {
      out["phoneNumber"] = st.text(0);
      out["mail"] = st.text(1);
      out["sex"] = st.integer(2);
      out["nickname"] = st.text(3);
      out["birthday"] = st.text(4);
      out["city"] = st.text(5);
    }
    return out;
  }

  // Fields left out (or empty) keep their value; a new password replaces the
  // digest and ends every other session of the user.
  json user_update(const json& j) {
    std::string phone = str(j, "phoneNumber", 15, false), mail = str(j, "mail", 63, false);
    std::string nick = str(j, "nickname", 31, false), birthday = str(j, "birthday", 15, false), city = str(j, "city", 31, false);
    std::int64_t sex = num(j, "sex", 0, 2, -1);
    std::string pw = j.contains("newPassword") ? password_of(j, "newPassword") : std::string();
    Tx tx(db_);
    std::string account = user_of(j);
    Db::Stmt(db_, "INSERT OR IGNORE INTO user_info(account) VALUES(?)").bind(1, account).run();
    struct {
      const char* col;
      const std::string& v;
    } texts[] = {{"phone", phone}, {"mail", mail}, {"nickname", nick}, {"birthday", birthday}, {"city", city}};
    for (auto& t : texts) {
      if (t.v.empty()) continue;
      std::string sql = std::string("UPDATE user_info SET ") + t.col + " = ? WHERE account = ?";  // column names are ours
      Db::Stmt(db_, sql.c_str()).bind(1, t.v).bind(2, account).run();
    }
    if (sex >= 0) Db::Stmt(db_, "UPDATE user_info SET sex = ? WHERE account = ?").bind(1, sex).bind(2, account).run();
    if (!pw.empty()) {
      Bytes salt = random(16);
      Db::Stmt(db_, "UPDATE users SET salt = ?, hash = ?, iterations = ?, failures = 0 WHERE account = ?")
          .bind_blob(1, salt).bind_blob(2, pbkdf2_sm3(pw, salt, o_.pbkdf2_iterations))
          .bind(3, static_cast<std::int64_t>(o_.pbkdf2_iterations)).bind(4, account).run();
      // The token of this request stays valid; every other user token of the account ends.
      Db::Stmt(db_, "DELETE FROM user_tokens WHERE account = ? AND hash <> ?")
          .bind(1, account).bind_blob(2, sm3(str(j, "userToken", 128))).run();
    }
    tx.commit();
    return json::object();
  }

  // ---- verification and image codes ---------------------------------------
  static constexpr std::int64_t kCodeSeconds = 300, kMaxLiveCodes = 10000;

  // One random byte per digit, each reduced modulo 10.
  static std::string digits(std::size_t n) {
    Bytes r = random(n);
    std::string s;
    for (auto b : r) s += static_cast<char>('0' + b % 10);
    return s;
  }

  // A code is good for one try: it is gone after any check, right or wrong.
  void check_code(const char* table, const std::string& id, const std::string& code) {
    std::string sel = std::string("SELECT hash, expires FROM ") + table + (std::strcmp(table, "img_codes") == 0 ? " WHERE id = ?" : " WHERE receiver = ?");
    std::string del = std::string("DELETE FROM ") + table + (std::strcmp(table, "img_codes") == 0 ? " WHERE id = ?" : " WHERE receiver = ?");
    bool ok = false;
    {
      Tx tx(db_);
      Db::Stmt st(db_, sel.c_str());
      st.bind(1, id);
      if (st.step()) ok = st.integer(1) >= now() && same(st.blob(0), sm3(id + "|" + code));
      Db::Stmt(db_, del.c_str()).bind(1, id).run();
      tx.commit();
    }
    if (!ok) fail(403, ZEL_ERR_CODE, "code missing, wrong or expired");
  }

  // Codes go to an outbox file in the state directory instead of a mail or
  // text-message gateway; it is kept below 1 MiB.
  void deliver_code(const std::string& kind, const std::string& receiver, const std::string& code) {
    // The file is truncated on the write after it passes 1 MiB. Each line is the local time, kind,
    // receiver and code, separated by spaces.
    std::string path = o_.state + "/outbox";
    struct stat sb {};
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (stat(path.c_str(), &sb) == 0 && sb.st_size > (1 << 20)) flags |= O_TRUNC;
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) fail(500, ZEL_ERR_SERVER, "outbox unavailable");
    std::string line = local_time(now()) + " " + kind + " " + receiver + " " + code + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!ok) fail(500, ZEL_ERR_SERVER, "outbox unavailable");
  }

  // Drops the expired codes of `table` and refuses a new one once the live
  // ones reach the bound. Runs inside the caller's transaction.
  void make_room(const std::string& table, const char* why) {
    // Table names come only from the callers' literals; with 10000 live codes further requests get
    // 403 ZEL_ERR_LIMIT until some expire.
    Db::Stmt(db_, ("DELETE FROM " + table + " WHERE expires < ?").c_str()).bind(1, now()).run();
    Db::Stmt live(db_, ("SELECT COUNT(*) FROM " + table).c_str());
    live.step();
    if (live.integer(0) >= kMaxLiveCodes) fail(403, ZEL_ERR_LIMIT, why);
  }

  // kind 1 needs printable non-space characters including '@', kind 2 only digits. A new code
  // replaces the previous one for the same receiver, so only the latest works, for 300 seconds. If
  // the outbox write fails, the call throws before the commit.
  json verify_code(const json& j) {
    std::int64_t kind = num(j, "kind", 1, 2);
    std::string to = str(j, "receiver", 63);
    bool ok = !to.empty();
    for (char c : to) ok = ok && (kind == 1 ? c > ' ' && c < 127 : c >= '0' && c <= '9');
    if (!ok || (kind == 1 && to.find('@') == std::string::npos)) bad(kind == 1 ? "not a mail address" : "not a phone number");
    std::string code = digits(6);
    Tx tx(db_);
    make_room("verify_codes", "too many codes; try again later");
    Db::Stmt(db_, "INSERT OR REPLACE INTO verify_codes(receiver, hash, expires) VALUES(?,?,?)")
        .bind(1, to).bind_blob(2, sm3(to + "|" + code)).bind(3, now() + kCodeSeconds).run();
    deliver_code(kind == 1 ? "mail" : "phone", to, code);
    tx.commit();
    return {{"validSeconds", kCodeSeconds}};
  }

  // The code drawn as a binary greymap (PGM, P5): dark digits on white.
  static Bytes draw(const std::string& code) {
    static const char* font[10] = {"111101101101111", "010110010010111", "111001111100111", "111001111001111",
                                   "101101111001001", "111100111001111", "111100111101111", "111001001001001",
                                   "111101111101111", "111101111001111"};
    const int scale = 4, pad = 4, w = static_cast<int>(code.size()) * 4 * scale + 2 * pad, h = 5 * scale + 2 * pad;
    std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes img(head.begin(), head.end());
    std::size_t base = img.size();
    img.resize(base + static_cast<std::size_t>(w * h), 255);
    for (std::size_t d = 0; d < code.size(); d++)
      for (int y = 0; y < 5 * scale; y++)
        for (int x = 0; x < 3 * scale; x++)
          if (font[code[d] - '0'][(y / scale) * 3 + x / scale] == '1')
            img[base + static_cast<std::size_t>((pad + y) * w + pad + static_cast<int>(d) * 4 * scale + x)] = 0;
    return img;
  }

  // The 4-digit code leaves the platform only as a picture; the client answers with imgCodeID and
  // the code it reads.
  json img_code() {
    std::string code = digits(4), id = hex(random(16));
    Tx tx(db_);
    // Anyone may ask for one; the live ones are kept to a bound.
    make_room("img_codes", "too many image codes; try again later");
    Db::Stmt(db_, "INSERT INTO img_codes(id, hash, expires) VALUES(?,?,?)")
        .bind(1, id).bind_blob(2, sm3(id + "|" + code)).bind(3, now() + kCodeSeconds).run();
    tx.commit();
    return {{"imgCodeID", id}, {"img", hex(draw(code))}};
  }

  // ---- organisations --------------------------------------------------------
  json org_join(const json& j) {
    // The orgCode field is read before the user token, so a malformed request fails before any
    // lookup.
    std::string code = str(j, "orgCode", 63);
    Tx tx(db_);
    std::string account = user_of(j);
    Db::Stmt st(db_, "SELECT open FROM orgs WHERE code = ?");
    st.bind(1, code);
    if (!st.step()) fail(404, ZEL_ERR_NOT_FOUND, "no such organisation");
    // An open organisation takes members at once; the others review them.
    Db::Stmt(db_, "INSERT OR IGNORE INTO org_members(code, account, status) VALUES(?,?,?)")
        .bind(1, code).bind(2, account).bind(3, st.integer(0) ? 1 : 2).run();
    // The existing row survives a repeated join, so the answer gives the current status, not the
    // one just chosen.
    Db::Stmt m(db_, "SELECT status FROM org_members WHERE code = ? AND account = ?");
    m.bind(1, code).bind(2, account);
    m.step();
    json out{{"status", m.integer(0)}};
    tx.commit();
    return out;
  }

  // Status 3 marks an organisation the user has not joined; at most 1000, ordered by code.
  json org_search(const json& j) {
    std::string account = user_of(j);
    Db::Stmt st(db_, "SELECT o.code, o.name, IFNULL(m.status, 3) FROM orgs o LEFT JOIN org_members m "
                     "ON m.code = o.code AND m.account = ? ORDER BY o.code LIMIT 1000");
    st.bind(1, account);
    json list = json::array();
    while (st.step()) list.push_back({{"orgCode", st.text(0)}, {"orgName", st.text(1)}, {"status", st.integer(2)}});
    return {{"orgs", list}};
  }

  // ---- key filling ------------------------------------------------------------
  static constexpr std::int64_t kFillDefault = 16 * 1024, kFillMax = 256 * 1024, kFillTotalMax = 1024 * 1024;

  // Key material for a medium, for a logged-in user: sent SM4-CBC encrypted
  // under a transport key that travels SM2-encrypted to the medium.
  json fill_create(const json& j) {
    // keyLen 0 or missing means 16 KiB, at most 256 KiB, and a multiple of 16 so sm4_cbc takes
    // whole blocks. append needs a fill of the same tag, user and medium, and a fill holds at most
    // 1 MiB in all.
    std::string spm = str(j, "spmID", 63);
    if (spm.empty()) bad("spmID is empty");
    Bytes enc = hexfield(j, "encPub", 64, 64);
    std::int64_t len = num(j, "keyLen", 0, kFillMax, 0);
    if (len == 0) len = kFillDefault;
    if (len % 16) bad("keyLen must be a multiple of 16");
    std::string mode = str(j, "mode", 8, false);
    if (mode.empty()) mode = "new";
    if (mode != "new" && mode != "append") bad("mode must be new or append");
    std::string tag = mode == "append" ? str(j, "keyTag", 64) : hex(random(16));
    Bytes transport = random(16);
    Bytes wrapped = sm2_wrap(enc, transport);
    if (wrapped.empty()) bad("encryption key is not a curve point");
    Tx tx(db_);
    std::string account = user_of(j);
    Bytes all;
    if (mode == "append") {
      Db::Stmt st(db_, "SELECT key FROM fills WHERE key_tag = ? AND account = ? AND spm_id = ?");
      st.bind(1, tag).bind(2, account).bind(3, spm);
      if (!st.step()) fail(404, ZEL_ERR_NOT_FOUND, "no such fill");
      all = st.blob(0);
      if (static_cast<std::int64_t>(all.size()) + len > kFillTotalMax) bad("a fill holds at most 1 MiB");
    }
    // Keys are counted in 16-byte units, so appending to a 16384-byte fill gives startSN 1024.
    std::int64_t start = static_cast<std::int64_t>(all.size() / 16);
    Bytes material = random(static_cast<std::size_t>(len));
    all.insert(all.end(), material.begin(), material.end());
    // The ownership check above already matched account and medium, so the update by tag alone
    // touches that fill.
    if (mode == "append")
      Db::Stmt(db_, "UPDATE fills SET key = ? WHERE key_tag = ?").bind_blob(1, all).bind(2, tag).run();
    else
      Db::Stmt(db_, "INSERT INTO fills(key_tag, account, spm_id, key, created) VALUES(?,?,?,?,?)")
          .bind(1, tag).bind(2, account).bind(3, spm).bind_blob(4, all).bind(5, now()).run();
    // Only the new material is sent, under a transport key fresh for this call; the SM3 digest of
    // the clear material lets the receiver check it after decrypting.
    json out{{"keyTag", tag}, {"startSN", start}, {"keyLen", len}, {"cspID", o_.csp_id}, {"wrappedKey", hex(wrapped)},
             {"data", hex(sm4_cbc(transport, material, true))},
             {"digest", hex(sm3(std::string(material.begin(), material.end())))}};
    tx.commit();
    return out;
  }

  // The medium's owner reports how far its filled keys are used.
  json fill_report(const json& j, const std::string& me) {
    std::string tag = str(j, "keyTag", 64);
    std::int64_t sn = num(j, "keySN", 0, 0xFFFFFFFFLL);
    Tx tx(db_);
    Db::Stmt st(db_, "SELECT LENGTH(f.key) FROM fills f JOIN accounts a ON a.spm_id = f.spm_id WHERE f.key_tag = ? AND a.party = ?");
    st.bind(1, tag).bind(2, me);
    if (!st.step()) fail(404, ZEL_ERR_NOT_FOUND, "no such fill");
    if (sn > st.integer(0) / 16) bad("keySN lies beyond the fill");
    Db::Stmt(db_, "UPDATE fills SET reported_sn = MAX(reported_sn, ?) WHERE key_tag = ?").bind(1, sn).bind(2, tag).run();
    Db::Stmt r(db_, "SELECT reported_sn FROM fills WHERE key_tag = ?");
    r.bind(1, tag);
    r.step();
    json out{{"reportedSN", r.integer(0)}};
    tx.commit();
    return out;
  }

  // ---- binding ------------------------------------------------------------------
  // Unbinding forgets the medium of the account and ends its tokens; the
  // next authentication binds whichever medium answers it.
  json unbind(const std::string& me) {
    Tx tx(db_);
    Db::Stmt(db_, "DELETE FROM accounts WHERE party = ?").bind(1, me).run();
    Db::Stmt(db_, "DELETE FROM tokens WHERE party = ?").bind(1, me).run();
    tx.commit();
    return json::object();
  }

  // 1: bound to the medium named (or to a medium, when none is named); 2: to another.
  json bind_status(const json& j, const std::string& me) {
    // Without an account row the caller is 401, even though its token was just accepted.
    std::string spm = str(j, "spmID", 63, false);
    Db::Stmt st(db_, "SELECT spm_id FROM accounts WHERE party = ?");
    st.bind(1, me);
    if (!st.step()) fail(401, ZEL_ERR_UNAUTHENTICATED, "account unknown");
    return {{"status", spm.empty() || spm == st.text(0) ? 1 : 2}};
  }

  // A new encryption key, signed by the bound signing key.
  json report_pubkey(const json& j, const std::string& me) {
    // The signature must be over the 64-byte encryption key and made with the signing key already
    // bound to the account.
    Bytes sign_pub = hexfield(j, "signPub", 64, 64), enc_pub = hexfield(j, "encPub", 64, 64);
    Bytes sig = hexfield(j, "signature", 64, 64);
    if (sm2_wrap(enc_pub, Bytes(16)).empty()) bad("encryption key is not a curve point");
    Tx tx(db_);
    Db::Stmt st(db_, "SELECT sign_pub FROM accounts WHERE party = ?");
    st.bind(1, me);
    if (!st.step()) fail(401, ZEL_ERR_UNAUTHENTICATED, "account unknown");
    if (!same(st.blob(0), sign_pub)) fail(403, ZEL_ERR_FORBIDDEN, "not the signing key bound to this account");
    if (!sm2_verify(sign_pub, enc_pub, sig)) fail(403, ZEL_ERR_FORBIDDEN, "signature does not verify");
    Db::Stmt(db_, "UPDATE accounts SET enc_pub = ? WHERE party = ?").bind_blob(1, enc_pub).bind(2, me).run();
    tx.commit();
    return json::object();
  }

  // ---- cross-platform key blocks -----------------------------------------------
  // A block: "ZKB1", sender and receiver platform ids (32 bytes each, NUL
  // padded), the length (4 bytes, big-endian) and the SM2 cipher text of a
  // JSON payload encrypted to the receiver's key, then the sender's SM2
  // signature over all of that. Trusted platforms and their keys are the
  // lines "cspID hex(x||y)" of the file "peers" in the state directory.
  static constexpr std::size_t kBlockMax = 64 * 1024, kBlockHead = 4 + 32 + 32 + 4;
  // A block is good for one day from its making; the expiry travels inside the encrypted payload.
  static constexpr std::int64_t kBlockSeconds = 86400;

  // Read on every call, so edits take effect without a restart. A missing file means no peers.
  // Reading stops once 64 KiB have been read; lines starting with '#', ids over 31 characters and
  // bad keys are skipped, and a later line for the same id wins.
  std::map<std::string, Bytes> peers() {
    std::map<std::string, Bytes> out;
    int fd = open((o_.state + "/peers").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < (64u << 10) && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      std::size_t sp = line.find(' ');
      if (line.empty() || line[0] == '#' || sp == std::string::npos || sp > 31) continue;
      auto pub = unhex(line.substr(sp + 1, 128));
      if (pub && pub->size() == 64) out[line.substr(0, sp)] = *pub;
    }
    return out;
  }

  // Ids are cut to 31 bytes and NUL padded to 32, so the last byte is always a NUL.
  static void put_id(Bytes& b, const std::string& id) {
    std::size_t at = b.size();
    b.resize(at + 32, 0);
    std::memcpy(&b[at], id.data(), id.size() < 31 ? id.size() : 31);
  }
  // Stops at the first NUL or after 32 bytes.
  static std::string get_id(const Bytes& b, std::size_t at) {
    const char* p = reinterpret_cast<const char*>(&b[at]);
    return std::string(p, strnlen(p, 32));
  }

  // Layout: bytes 0-3 the magic, 4-35 the sender, 36-67 the receiver, 68-71 the cipher length,
  // then the cipher text, then the 64-byte signature over all before it; an untrusted receiver is
  // refused before anything is encrypted.
  json make_block(const std::string& to, json payload) {
    auto ps = peers();
    auto it = ps.find(to);
    if (it == ps.end()) fail(400, ZEL_ERR_BLOCK, "platform " + to + " is not a trusted peer");
    payload["expires"] = now() + kBlockSeconds;
    std::string text = payload.dump();
    Bytes cipher = sm2_wrap(it->second, Bytes(text.begin(), text.end()));
    if (cipher.empty()) fail(500, ZEL_ERR_SERVER, "cannot encrypt to the peer");
    Bytes b{'Z', 'K', 'B', '1'};
    put_id(b, o_.csp_id);
    put_id(b, to);
    // Big-endian: a cipher of 300 bytes gives 00 00 01 2C.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(cipher.size() >> s));
    b.insert(b.end(), cipher.begin(), cipher.end());
    Bytes sig = sm2_sign(key_.priv, key_.pub, b);
    b.insert(b.end(), sig.begin(), sig.end());
    if (b.size() > kBlockMax) fail(400, ZEL_ERR_BLOCK, "block too large");
    return {{"cspID", to}, {"data", hex(b)}};
  }

  // The payload of a block for this platform from a trusted one.
  json open_block(const json& blk) {
    if (!blk.is_object()) bad("block must be an object");
    str(blk, "cspID", 31, false);
    // The minimum is the 72-byte head, 98 bytes of cipher (at least one plain byte) and the
    // 64-byte signature.
    Bytes b = hexfield(blk, "data", kBlockHead + 98 + 64, kBlockMax);
    auto refuse = [](int http, const std::string& why) { fail(http, ZEL_ERR_BLOCK, why); };
    if (std::memcmp(b.data(), "ZKB1", 4) != 0) refuse(400, "not a key block");
    std::string from = get_id(b, 4), to = get_id(b, 36);
    std::size_t len = static_cast<std::size_t>(b[68]) << 24 | static_cast<std::size_t>(b[69]) << 16 |
                      static_cast<std::size_t>(b[70]) << 8 | b[71];
    // The length must account for every byte between head and signature, so nothing can be
    // appended unsigned.
    if (len != b.size() - kBlockHead - 64) refuse(400, "block length does not match");
    if (to != o_.csp_id) refuse(400, "block is for another platform");
    auto ps = peers();
    auto it = ps.find(from);
    Bytes body(b.begin(), b.end() - 64), sig(b.end() - 64, b.end());
    // The signature is checked before any decryption, with the key of the sender named inside the
    // block.
    if (it == ps.end() || !sm2_verify(it->second, body, sig)) refuse(403, "block is not signed by a trusted platform");
    auto clear = sm2_unwrap(key_.priv, Bytes(b.begin() + kBlockHead, b.end() - 64));
    if (!clear) refuse(400, "block does not decrypt");
    json p = json::parse(clear->begin(), clear->end(), nullptr, false);
    // The decrypted text holds a raw key, so it is zeroed once parsed.
    skfcrypto_wipe(*clear);
    if (!p.is_object()) refuse(400, "block payload is not an object");
    if (num(p, "expires", 0, INT64_MAX) < now()) refuse(400, "block has expired");
    // from is set from the verified sender, overwriting any from the payload carried.
    p["from"] = from;
    return p;
  }
  // Zeroes the bytes in place; the vector keeps its size.
  static void skfcrypto_wipe(Bytes& b) { std::fill(b.begin(), b.end(), 0); }

  // A party named inside a block: "type|account|platform".
  std::string party_text(const json& p, const char* k) {
    // Needs at least two '|' and 1 to 10 digits before the first: "1|bob|P2" passes, while
    // "|bob|P2", "x|bob|P2" and "1|bob" fail.
    std::string s = str(p, k, 200);
    auto a = s.find('|'), b = s.rfind('|');
    if (a == std::string::npos || a == b || a == 0 || a > 10 || s.find_first_not_of("0123456789") != a)
      fail(400, ZEL_ERR_BLOCK, "block names a malformed party");
    return s;
  }

  // A key from a block: a tag this platform already uses must name the same
  // key, or the block could reach a key of this platform by its tag.
  void store_key(const std::string& tag, const Bytes& key, const char* kind) {
    // A tag already held with the same key adds no row, thanks to OR IGNORE; a new one gets the
    // next serial number.
    auto have = load_key(tag);
    if (have && !same(have->key, key)) fail(400, ZEL_ERR_BLOCK, "block reuses a key tag of this platform");
    Db::Stmt(db_, "INSERT OR IGNORE INTO keys(key_tag, key_sn, key_len, key, kind, created) VALUES(?, "
                  "(SELECT IFNULL(MAX(key_sn), 0) + 1 FROM keys), ?, ?, ?, ?)")
        .bind(1, tag).bind(2, static_cast<std::int64_t>(key.size())).bind_blob(3, key).bind(4, std::string(kind))
        .bind(5, now()).run();
  }
  Bytes block_key(const json& p) {
    // 16 to 64 bytes, the range session and group keys are made with.
    Bytes k = hexfield(p, "key", 16, 64);
    return k;
  }

  // With a block, its key and session row are stored first; session_key then returns that key only
  // if the request's role and peer name the same pair as the block, else it makes a new one.
  // Without a block, a session with a trusted foreign peer also returns a block carrying the key
  // to the peer's platform.
  json block_session(const json& j, const std::string& me) {
    if (j.contains("block") && !j["block"].is_null()) {
      json p = open_block(j["block"]);
      if (str(p, "type", 16) != "session") fail(400, ZEL_ERR_BLOCK, "not a session block");
      std::string a = party_text(p, "partyA"), b = party_text(p, "partyB"), tag = str(p, "keyTag", 64);
      if (me != a && me != b) fail(403, ZEL_ERR_BLOCK, "block is for other parties");
      // One party on each side: a block may not set a key between two
      // applications of this platform.
      auto csp = [](const std::string& party) { return party.substr(party.rfind('|') + 1); };
      // from was set by open_block from the verified sender.
      std::string from = p["from"];
      if (!((csp(a) == from && csp(b) == o_.csp_id) || (csp(a) == o_.csp_id && csp(b) == from)))
        fail(400, ZEL_ERR_BLOCK, "block must join a party of each platform");
      std::string sid = str(p, "sessionId", 64);
      std::int64_t bt = num(p, "business", 1, 4);
      Bytes key = block_key(p);
      Tx tx(db_);
      store_key(tag, key, "session");
      grant(tag, a);
      grant(tag, b);
      Db::Stmt(db_, "INSERT OR REPLACE INTO sessions VALUES(?,?,?,?,?)")
          .bind(1, sid).bind(2, bt).bind(3, a).bind(4, b).bind(5, tag).run();
      tx.commit();
      skfcrypto_wipe(key);
      json out = session_key(j, me);
      out["blocks"] = json::array();
      return out;
    }
    std::string peer_csp = str(j, "peerCspID", 31, false);
    bool foreign = !peer_csp.empty() && peer_csp != o_.csp_id;
    // The peer is checked before session_key, so an untrusted platform leaves no session row
    // behind.
    if (foreign && !peers().count(peer_csp)) fail(400, ZEL_ERR_BLOCK, "platform " + peer_csp + " is not a trusted peer");
    json out = session_key(j, me);
    out["blocks"] = json::array();
    if (foreign) {
      std::int64_t role = num(j, "role", 0, 1);
      Member peer{num(j, "peerAppType", 0, 0xFFFFFFFFLL), str(j, "peerAccount", 63), peer_csp};
      auto k = load_key(out["keyTag"].get<std::string>());
      if (!k) fail(500, ZEL_ERR_SERVER, "session key lost");
      out["blocks"].push_back(make_block(peer_csp, {{"type", "session"}, {"sessionId", str(j, "sessionId", 64)},
                                                    {"business", num(j, "businessType", 1, 4)},
                                                    {"partyA", role == 0 ? me : peer.party()},
                                                    {"partyB", role == 0 ? peer.party() : me},
                                                    {"keyTag", k->tag}, {"key", hex(k->key)}}));
    }
    return out;
  }

  // wantBlocks counts only as a JSON true. Foreign platforms are kept once each in first-seen
  // order and checked before the group is made; each gets one block with the whole member list and
  // the key.
  json block_group_create(const json& j, const std::string& me) {
    bool want = j.contains("wantBlocks") && j["wantBlocks"].is_boolean() && j["wantBlocks"].get<bool>();
    std::vector<Member> ms = j.contains("members") ? members_of(j) : std::vector<Member>{};
    std::vector<std::string> foreign;
    for (auto& m : ms)
      if (m.csp != o_.csp_id && std::find(foreign.begin(), foreign.end(), m.csp) == foreign.end()) foreign.push_back(m.csp);
    if (want) {
      auto ps = peers();
      for (auto& f : foreign)
        if (!ps.count(f)) fail(400, ZEL_ERR_BLOCK, "platform " + f + " is not a trusted peer");
    }
    json out = group_create(j, me, true);
    out["blocks"] = json::array();
    if (want) {
      auto k = load_key(out["keyTag"].get<std::string>());
      if (!k) fail(500, ZEL_ERR_SERVER, "group key lost");
      json list = json::array();
      for (auto& m : ms) list.push_back({{"appType", m.app_type}, {"appAccount", m.account}, {"cspID", m.csp}});
      for (auto& f : foreign)
        out["blocks"].push_back(make_block(f, {{"type", "group"}, {"groupID", out["groupID"]}, {"owner", me},
                                               {"name", str(j, "name", 16, false)}, {"keyTag", k->tag},
                                               {"key", hex(k->key)}, {"members", list}}));
    }
    return out;
  }

  // With a block, the group and its key are taken in first, then group_key applies the usual
  // visibility, limit and period checks. The owner must belong to the sending platform and the
  // caller must be in the block's member list.
  json block_group_key(const json& j, const std::string& me) {
    if (j.contains("block") && !j["block"].is_null()) {
      json p = open_block(j["block"]);
      if (str(p, "type", 16) != "group") fail(400, ZEL_ERR_BLOCK, "not a group block");
      std::string gid = str(p, "groupID", 63), owner = party_text(p, "owner"), tag = str(p, "keyTag", 64);
      if (gid != str(j, "groupID", 63)) fail(400, ZEL_ERR_BLOCK, "block is for another group");
      if (owner.substr(owner.rfind('|') + 1) != p["from"].get<std::string>())
        fail(400, ZEL_ERR_BLOCK, "a group comes from its owner's platform");
      std::vector<Member> ms = members_of(p);
      bool mine = false;
      for (auto& m : ms) mine = mine || m.party() == me;
      if (!mine) fail(403, ZEL_ERR_BLOCK, "block is for other parties");
      Bytes key = block_key(p);
      Tx tx(db_);
      store_key(tag, key, "group");
      // Taken in again, a group must be the same one: a block may not add
      // members to a group of this platform.
      Db::Stmt g(db_, "SELECT owner, key_tag FROM groups WHERE group_id = ?");
      g.bind(1, gid);
      // An existing group must have the same owner and key tag, else the block is refused; members
      // are then added with OR IGNORE.
      if (g.step() && (g.text(0) != owner || g.text(1) != tag)) fail(400, ZEL_ERR_BLOCK, "block names a group of this platform");
      Db::Stmt(db_, "INSERT OR IGNORE INTO groups(group_id, owner, name, create_time, key_tag) VALUES(?,?,?,?,?)")
          .bind(1, gid).bind(2, owner).bind(3, str(p, "name", 16, false)).bind(4, local_time(now())).bind(5, tag).run();
      for (auto& m : ms) add_member(gid, m);
      tx.commit();
      skfcrypto_wipe(key);
    }
    return group_key(j, me);
  }

  // o_ and db_ are references the caller must keep alive longer than the Platform; key_ is owned.
  const Options& o_;
  Db& db_;
  PlatformKey key_;
};

// Forwards to Impl, whose type stays out of the header.
Platform::Platform(const Options& o, Db& db, PlatformKey key) : impl_(std::make_unique<Impl>(o, db, std::move(key))) {}
Platform::~Platform() = default;

Answer Platform::handle(const std::string& method, const std::string& path, const std::string& authorization,
                        const std::string& body) {
  return impl_->handle(method, path, authorization, body);
}

// The GET call comes first, then each POST in table order; built once and shared, so main
// registers exactly the paths handle dispatches.
const std::vector<std::pair<std::string, std::string>>& Platform::calls() {
  static const std::vector<std::pair<std::string, std::string>> all = [] {
    std::vector<std::pair<std::string, std::string>> v{{"GET", Impl::kPubkeyPath}};
    for (const auto& c : Impl::table()) v.emplace_back("POST", c.path);
    return v;
  }();
  return all;
}

}  // namespace zelp
