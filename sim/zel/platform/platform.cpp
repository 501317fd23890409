// The platform's calls: typed request fields, authentication by token, keys,
// groups and user accounts over the SQLite state.
#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zel_codes.h"

using nlohmann::json;


namespace zelp {
namespace {

struct ApiError {
  int http;
  unsigned code;
  std::string message;
};

[[noreturn]] void fail(int http, unsigned code, const std::string& msg) { throw ApiError{http, code, msg}; }
[[noreturn]] void bad(const std::string& msg) { fail(400, ZEL_ERR_BAD_REQUEST, msg); }


std::int64_t now() { return static_cast<std::int64_t>(time(nullptr)); }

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
Bytes hexfield(const json& j, const char* k, std::size_t min, std::size_t max) {
  auto b = unhex(str(j, k, 2 * max));
  if (!b || b->size() < min || b->size() > max) bad(std::string("field ") + k + " must be hex of the right length");
  return *b;
}

std::string party_of(std::int64_t app_type, const std::string& account, const std::string& csp) {
  // '|' joins the parts; inside one, "a|b" at "c" and "a" at "b|c" would be
  // the same party.
  if (account.find('|') != std::string::npos || csp.find('|') != std::string::npos)
    bad("an account or platform id may not hold '|'");
  return std::to_string(app_type) + "|" + account + "|" + csp;
}

struct Member {
  std::int64_t app_type;
  std::string account, csp;
  std::string party() const { return party_of(app_type, account, csp); }
};

}  // namespace

class Platform::Impl {
 public:
  Impl(const Options& o, Db& db, PlatformKey key) : o_(o), db_(db), key_(std::move(key)) {}

  static constexpr const char* kPubkeyPath = "/v1/platform/pubkey";

  // The POST calls: path, whether a token is needed, and the handler.
  struct Call {
    const char* path;
    bool authed;
    json (*fn)(Impl&, const json&, const std::string&);
  };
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
    };
    return t;
  }

  Answer handle(const std::string& method, const std::string& path, const std::string& authorization,
                const std::string& body) {
    if (method == "GET" && path == kPubkeyPath)
      return reply([&] { return json{{"pubkey", hex(key_.pub)}, {"cspID", o_.csp_id}}; });
    if (method == "POST") {
      for (const Call& c : table()) {
        if (path != c.path) continue;
        return reply([&] {
          json j = json::parse(body, nullptr, false);
          if (j.is_discarded() || !j.is_object()) bad("body must be a JSON object");
          std::lock_guard<std::mutex> g(db_.lock());
          std::string party = c.authed ? authenticate(authorization) : std::string();
          return c.fn(*this, j, party);
        });
      }
    }
    return {404, json{{"code", ZEL_ERR_NOT_FOUND}, {"message", "no such call"}}.dump()};
  }

 private:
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
    const std::string pre = "Bearer ";
    if (h.compare(0, pre.size(), pre) != 0 || h.size() == pre.size() || h.size() > 200)
      fail(401, ZEL_ERR_UNAUTHENTICATED, "token missing");
    Db::Stmt st(db_, "SELECT party, expires FROM tokens WHERE hash = ?");
    st.bind_blob(1, sm3(h.substr(pre.size())));
    if (!st.step()) fail(401, ZEL_ERR_UNAUTHENTICATED, "token unknown");
    if (st.integer(1) <= now()) fail(401, ZEL_ERR_UNAUTHENTICATED, "token expired");
    return st.text(0);
  }

  Member member_of(const json& m) {
    if (!m.is_object()) bad("a member must be an object");
    Member r{num(m, "appType", 0, 0xFFFFFFFFLL), str(m, "appAccount", 63), str(m, "cspID", 31, false)};
    if (r.account.empty()) bad("member account is empty");
    if (r.csp.empty()) r.csp = o_.csp_id;
    return r;
  }
  std::vector<Member> members_of(const json& j, std::size_t max = 1000) {
    auto it = j.find("members");
    if (it == j.end() || !it->is_array()) bad("members must be a list");
    if (it->size() > max) bad("too many members");
    std::vector<Member> v;
    for (auto& m : *it) v.push_back(member_of(m));
    return v;
  }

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
    if (sm2_wrap(enc_pub, Bytes(16)).empty()) bad("encryption key is not a curve point");
    auto [at, rest] = split_party(party);
    Db::Stmt(db_, "INSERT INTO accounts(party, app_type, app_account, csp_id, spm_id, sign_pub, enc_pub) VALUES(?,?,?,?,?,?,?) "
                  "ON CONFLICT(party) DO UPDATE SET spm_id = excluded.spm_id, enc_pub = excluded.enc_pub")
        .bind(1, party).bind(2, at).bind(3, rest.first).bind(4, rest.second).bind(5, spm).bind_blob(6, sign_pub)
        .bind_blob(7, enc_pub).run();
    std::string token = hex(random(32));
    Db::Stmt(db_, "DELETE FROM tokens WHERE expires < ?").bind(1, now()).run();
    Db::Stmt(db_, "INSERT INTO tokens(hash, party, expires) VALUES(?,?,?)")
        .bind_blob(1, sm3(token)).bind(2, party).bind(3, now() + o_.token_seconds).run();
    tx.commit();
    return {{"token", token}, {"validSeconds", o_.token_seconds}};
  }

  static std::pair<std::int64_t, std::pair<std::string, std::string>> split_party(const std::string& p) {
    auto a = p.find('|'), b = p.rfind('|');
    return {std::stoll(p.substr(0, a)), {p.substr(a + 1, b - a - 1), p.substr(b + 1)}};
  }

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
  std::optional<KeyRow> load_key(const std::string& tag) {
    Db::Stmt st(db_, "SELECT key_sn, key_len, key FROM keys WHERE key_tag = ?");
    st.bind(1, tag);
    if (!st.step()) return std::nullopt;
    return KeyRow{tag, st.integer(0), st.integer(1), st.blob(2)};
  }
  void grant(const std::string& tag, const std::string& party) {
    Db::Stmt(db_, "INSERT OR IGNORE INTO key_parties(key_tag, party) VALUES(?,?)").bind(1, tag).bind(2, party).run();
  }
  bool may_use(const std::string& tag, const std::string& party) {
    // A group's key follows the group's membership of the moment.
    Db::Stmt st(db_, "SELECT 1 FROM key_parties WHERE key_tag = ?1 AND (party = ?2 OR party = "
                     "(SELECT 'spm:' || spm_id FROM accounts WHERE party = ?2)) "
                     "UNION SELECT 1 FROM groups g WHERE g.key_tag = ?1 AND (g.owner = ?2 OR EXISTS "
                     "(SELECT 1 FROM group_members m WHERE m.group_id = g.group_id AND m.party = ?2))");
    st.bind(1, tag).bind(2, party);
    return st.step();
  }
  json deliver(const KeyRow& k, const std::string& party) {
    Bytes w = sm2_wrap(enc_pub_of(party), k.key);
    if (w.empty()) fail(500, ZEL_ERR_SERVER, "cannot wrap");
    return {{"keyTag", k.tag}, {"keySN", k.sn}, {"keyLen", k.len}, {"wrapped", hex(w)}};
  }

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

  KeyRow usable_key(const std::string& tag, const std::string& me) {
    auto k = load_key(tag);
    // Another account's key and a key that does not exist look the same.
    if (!k || !may_use(tag, me)) fail(404, ZEL_ERR_NOT_FOUND, "no such key");
    return *k;
  }

  json key_by_id(const json& j, const std::string& me) {
    KeyRow k = usable_key(str(j, "keyTag", 127), me);
    if (j.contains("keySN") && num(j, "keySN", 0, 0xFFFFFFFFLL) != k.sn) fail(404, ZEL_ERR_NOT_FOUND, "no such key");
    return deliver(k, me);
  }

  json export_key(const json& j, const std::string& me) {
    Bytes pub = hexfield(j, "exportPub", 64, 64);
    if (sm2_wrap(pub, Bytes(16)).empty()) bad("export key is not a curve point");
    KeyRow k = usable_key(str(j, "keyTag", 127), me);
    Bytes w = sm2_wrap(pub, k.key);
    return {{"wrapped", hex(w)}};
  }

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
  std::string visible_group(const json& j, const std::string& me) {
    std::string gid = str(j, "groupID", 63);
    std::string owner = owner_of(gid);
    if (owner != me && !is_member(gid, me)) fail(404, ZEL_ERR_NOT_FOUND, "no such group");
    return gid;
  }
  void add_member(const std::string& gid, const Member& m) {
    Db::Stmt(db_, "INSERT OR IGNORE INTO group_members VALUES(?,?,?,?,?)")
        .bind(1, gid).bind(2, m.party()).bind(3, m.app_type).bind(4, m.account).bind(5, m.csp).run();
  }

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

  void record_apply(const std::string& gid, const std::string& me) {
    auto [at, rest] = split_party(me);
    Db::Stmt(db_, "INSERT INTO apply_records(group_id, party, app_type, app_account, csp_id, apply_time) VALUES(?,?,?,?,?,?)")
        .bind(1, gid).bind(2, me).bind(3, at).bind(4, rest.first).bind(5, rest.second).bind(6, local_time(now())).run();
  }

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
    if (!last.empty() && local_time(now()) > last) fail(403, ZEL_ERR_LIMIT, "application period is over");
    auto k = load_key(tag);
    if (!k) fail(500, ZEL_ERR_SERVER, "group key lost");
    json out = deliver(*k, me);
    out["groupID"] = gid;
    record_apply(gid, me);
    tx.commit();
    return out;
  }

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
  std::string password_of(const json& j) {
    auto clear = sm2_unwrap(key_.priv, hexfield(j, "password", 98, 97 + 64));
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
  std::string issue_user_token(const std::string& account) {
    std::string t = hex(random(32));
    Db::Stmt(db_, "INSERT INTO user_tokens(hash, account, expires) VALUES(?,?,?)")
        .bind_blob(1, sm3(t)).bind(2, account).bind(3, now() + o_.token_seconds).run();
    return t;
  }
  json user_register(const json& j) {
    std::string account = account_of(j), pw = password_of(j);
    Bytes salt = random(16);
    Bytes h = pbkdf2_sm3(pw, salt, o_.pbkdf2_iterations);
    Tx tx(db_);
    Db::Stmt ex(db_, "SELECT 1 FROM users WHERE account = ?");
    ex.bind(1, account);
    if (ex.step()) fail(409, ZEL_ERR_EXISTS, "account exists");
    Db::Stmt(db_, "INSERT INTO users(account, salt, hash, iterations) VALUES(?,?,?,?)")
        .bind(1, account).bind_blob(2, salt).bind_blob(3, h).bind(4, static_cast<std::int64_t>(o_.pbkdf2_iterations)).run();
    std::string t = issue_user_token(account);
    tx.commit();
    return {{"userToken", t}};
  }
  json user_login(const json& j) {
    std::string account = account_of(j), pw = password_of(j);
    Tx tx(db_);
    Db::Stmt st(db_, "SELECT salt, hash, iterations FROM users WHERE account = ?");
    st.bind(1, account);
    // An unknown account and a wrong password answer alike.
    if (!st.step() || !same(pbkdf2_sm3(pw, st.blob(0), static_cast<unsigned>(st.integer(2))), st.blob(1))) {
      Db::Stmt(db_, "UPDATE users SET failures = failures + 1 WHERE account = ?").bind(1, account).run();
      tx.commit();
      fail(401, ZEL_ERR_CREDENTIALS, "wrong account or password");
    }
    Db::Stmt(db_, "UPDATE users SET failures = 0 WHERE account = ?").bind(1, account).run();
    std::string t = issue_user_token(account);
    tx.commit();
    return {{"userToken", t}};
  }
  json user_check(const json& j) {
    Db::Stmt st(db_, "SELECT account, expires FROM user_tokens WHERE hash = ?");
    st.bind_blob(1, sm3(str(j, "userToken", 128)));
    if (!st.step() || st.integer(1) <= now()) fail(401, ZEL_ERR_UNAUTHENTICATED, "user token unknown or expired");
    return {{"account", st.text(0)}};
  }

  const Options& o_;
  Db& db_;
  PlatformKey key_;
};

Platform::Platform(const Options& o, Db& db, PlatformKey key) : impl_(std::make_unique<Impl>(o, db, std::move(key))) {}
Platform::~Platform() = default;

Answer Platform::handle(const std::string& method, const std::string& path, const std::string& authorization,
                        const std::string& body) {
  return impl_->handle(method, path, authorization, body);
}

const std::vector<std::pair<std::string, std::string>>& Platform::calls() {
  static const std::vector<std::pair<std::string, std::string>> all = [] {
    std::vector<std::pair<std::string, std::string>> v{{"GET", Impl::kPubkeyPath}};
    for (const auto& c : Impl::table()) v.emplace_back("POST", c.path);
    return v;
  }();
  return all;
}

}  // namespace zelp
