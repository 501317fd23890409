// zel-platform: the crypto-service platform behind libzel. HTTP with JSON on
// the loopback, state in SQLite under a state directory.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <atomic>
#include <unistd.h>

#include "crypto.h"
#include "store.h"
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

struct Options {
  std::string host = "127.0.0.1";
  int port = 18000;
  std::string state = "zel-platform-state";
  std::string csp_id = "900000001";
  long token_seconds = 7200;
  unsigned pbkdf2_iterations = 20000;
};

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
  return std::to_string(app_type) + "|" + account + "|" + csp;
}

struct Member {
  std::int64_t app_type;
  std::string account, csp;
  std::string party() const { return party_of(app_type, account, csp); }
};

class Platform {
 public:
  Platform(const Options& o, Db& db, PlatformKey key) : o_(o), db_(db), key_(std::move(key)) {}

  void route(httplib::Server& s) {
    s.Get("/v1/platform/pubkey", [this](const httplib::Request&, httplib::Response& res) {
      reply(res, [&] { return json{{"pubkey", hex(key_.pub)}, {"cspID", o_.csp_id}}; });
    });
    post(s, "/v1/probe", false, [this](const json&, const std::string&) { return json{{"cspID", o_.csp_id}}; });
    post(s, "/v1/auth/challenge", false, [this](const json& j, const std::string&) { return challenge(j); });
    post(s, "/v1/auth/response", false, [this](const json& j, const std::string&) { return respond(j); });
    post(s, "/v1/keys/session", true, [this](const json& j, const std::string& p) { return session_key(j, p); });
    post(s, "/v1/keys/byid", true, [this](const json& j, const std::string& p) { return key_by_id(j, p); });
    post(s, "/v1/keys/export", true, [this](const json& j, const std::string& p) { return export_key(j, p); });
    post(s, "/v1/keys/wrap", true, [this](const json& j, const std::string& p) { return wrap_key(j, p); });
    post(s, "/v1/groups/create", true, [this](const json& j, const std::string& p) { return group_create(j, p, false); });
    post(s, "/v1/groups/createAndApply", true,
         [this](const json& j, const std::string& p) { return group_create(j, p, true); });
    post(s, "/v1/groups/key", true, [this](const json& j, const std::string& p) { return group_key(j, p); });
    post(s, "/v1/groups/updateMembers", true, [this](const json& j, const std::string& p) { return update_members(j, p); });
    post(s, "/v1/groups/find", true, [this](const json& j, const std::string& p) { return find_groups(j, p); });
    post(s, "/v1/groups/delete", true, [this](const json& j, const std::string& p) { return delete_group(j, p); });
    post(s, "/v1/groups/members", true, [this](const json& j, const std::string& p) { return members(j, p); });
    post(s, "/v1/groups/applyRecords", true, [this](const json& j, const std::string& p) { return records(j, p); });
    post(s, "/v1/groups/restrict", true, [this](const json& j, const std::string& p) { return restrict(j, p); });
    post(s, "/v1/users/register", false, [this](const json& j, const std::string&) { return user_register(j); });
    post(s, "/v1/users/login", false, [this](const json& j, const std::string&) { return user_login(j); });
    post(s, "/v1/users/check", false, [this](const json& j, const std::string&) { return user_check(j); });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        json e{{"code", res.status == 404 ? ZEL_ERR_NOT_FOUND : ZEL_ERR_BAD_REQUEST}, {"message", "no such call"}};
        res.set_content(e.dump(), "application/json");
      }
    });
  }

 private:
  template <class F>
  void reply(httplib::Response& res, F&& f) {
    try {
      json out = f();
      out["code"] = 0;
      res.status = 200;
      res.set_content(out.dump(), "application/json");
    } catch (const ApiError& e) {
      res.status = e.http;
      res.set_content(json{{"code", e.code}, {"message", e.message}}.dump(), "application/json");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zel-platform: internal error: %s\n", e.what());
      res.status = 500;
      res.set_content(json{{"code", ZEL_ERR_SERVER}, {"message", "internal error"}}.dump(), "application/json");
    }
  }

  template <class F>
  void post(httplib::Server& s, const char* path, bool authed, F f) {
    s.Post(path, [this, authed, f](const httplib::Request& req, httplib::Response& res) {
      reply(res, [&] {
        json j = json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) bad("body must be a JSON object");
        std::lock_guard<std::mutex> g(db_.lock());
        std::string party = authed ? authenticate(req) : std::string();
        return f(j, party);
      });
    });
  }

  // Every protected call names its network token; only its digest is kept.
  std::string authenticate(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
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


int usage() {
  std::fprintf(stderr,
               "usage: zel-platform [--host ADDR] [--port N] [--state DIR] [--csp-id ID]\n"
               "                    [--token-seconds N] [--pbkdf2-iterations N]\n"
               "  --port 0 picks a free port; the chosen one is printed as 'listening on ADDR:PORT'.\n");
  return 2;
}

}  // namespace
}  // namespace zelp

int main(int argc, char** argv) {
  using namespace zelp;
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a);
      return argv[++i];
    };
    try {
      if (a == "--host") o.host = val();
      else if (a == "--port") o.port = std::stoi(val());
      else if (a == "--state") o.state = val();
      else if (a == "--csp-id") o.csp_id = val();
      else if (a == "--token-seconds") o.token_seconds = std::stol(val());
      else if (a == "--pbkdf2-iterations") o.pbkdf2_iterations = static_cast<unsigned>(std::stoul(val()));
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (o.port < 0 || o.port > 65535 || o.pbkdf2_iterations < 1 || o.token_seconds < 1 || o.csp_id.size() > 31) return usage();
  try {
    umask(077);
    mkdir(o.state.c_str(), 0700);
    Db db(o.state + "/platform.db");
    create_schema(db);
    Platform p(o, db, load_or_create_key(o.state + "/platform.key"));
    httplib::Server srv;
    srv.set_payload_max_length(1 << 20);
    srv.set_read_timeout(10, 0);
    p.route(srv);
    int port = o.port;
    if (port == 0) {
      port = srv.bind_to_any_port(o.host.c_str());
      if (port < 0) throw std::runtime_error("cannot bind");
    } else if (!srv.bind_to_port(o.host.c_str(), port)) {
      throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(port));
    }
    // SIGTERM and SIGINT are taken by one thread that stops the server
    // outside any signal handler; every other thread has them blocked.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A stop that comes before the listener runs is lost, so it is
    // repeated until the listener has returned.
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      int sig = 0;
      sigwait(&stop_set, &sig);
      while (!done) {
        srv.stop();
        usleep(20000);
      }
    });
    std::printf("listening on %s:%d\n", o.host.c_str(), port);
    std::fflush(stdout);
    srv.listen_after_bind();
    done = true;
    // Stopped by a signal, or the listener failed: make sure the stopper ends.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zel-platform: %s\n", e.what());
    return 1;
  }
  return 0;
}
