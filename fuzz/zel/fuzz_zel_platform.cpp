// The platform's request handling with arbitrary paths, tokens and bodies,
// against a state directory of its own. Two accounts hold valid tokens, a
// third an expired one; the fuzzer picks which Authorization header a request
// carries. Checked on every answer: a JSON object whose code is 0 exactly
// for 200, a status among those the platform documents, never an internal
// error, and never a 2xx on a protected call without a valid token.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "crypto.h"
#include "platform.h"
#include "store.h"

namespace {

using nlohmann::json;

// Written down from the platform's documentation, not taken from its table:
// the calls anyone may make.
bool open_call(const std::string& method, const std::string& path) {
  if (method == "GET") return path == "/v1/platform/pubkey";
  // User calls carry their user token in the body, not in the header.
  static const std::set<std::string> open = {"/v1/probe",           "/v1/auth/challenge", "/v1/auth/response",
                                             "/v1/users/register",  "/v1/users/login",    "/v1/users/check",
                                             "/v1/users/unregister", "/v1/users/info",    "/v1/users/update",
                                             "/v1/users/imgCode",   "/v1/users/verifyCode", "/v1/orgs/join",
                                             "/v1/orgs/search",     "/v1/fill/create"};
  return open.count(path) != 0;
}

const char* const kPaths[] = {
    "/v1/platform/pubkey",  "/v1/probe",          "/v1/auth/challenge",      "/v1/auth/response",
    "/v1/keys/session",     "/v1/keys/byid",      "/v1/keys/export",         "/v1/keys/wrap",
    "/v1/groups/create",    "/v1/groups/createAndApply", "/v1/groups/key",   "/v1/groups/updateMembers",
    "/v1/groups/find",      "/v1/groups/delete",  "/v1/groups/members",      "/v1/groups/applyRecords",
    "/v1/groups/restrict",  "/v1/users/register", "/v1/users/login",         "/v1/users/check",
    "/v1/users/unregister", "/v1/users/info",     "/v1/users/update",        "/v1/users/imgCode",
    "/v1/users/verifyCode", "/v1/orgs/join",      "/v1/orgs/search",         "/v1/fill/create",
    "/v1/fill/reportSN",    "/v1/bind/unbind",    "/v1/bind/status",         "/v1/keys/reportPubkey",
    "/v1/blocks/session",   "/v1/blocks/groupCreate", "/v1/blocks/groupKey",
};
constexpr std::size_t kPathCount = sizeof kPaths / sizeof kPaths[0];

const char* const kAlice = "fuzz-token-alice";
const char* const kBob = "fuzz-token-bob";
const char* const kStale = "fuzz-token-stale";
const char* const kUserToken = "fuzz-user-token";

struct World {
  std::string dir;
  zelp::Options opts;
  std::unique_ptr<zelp::Db> db;
  std::unique_ptr<zelp::Platform> platform;

  World() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string tmpl = std::string(base) + "/fuzz-zel-platform-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    opts.state = dir;
    opts.pbkdf2_iterations = 1;
    db = std::make_unique<zelp::Db>(dir + "/platform.db");
    zelp::create_schema(*db);
    // The fuzzer's state is thrown away; no need to wait for the disk.
    db->exec("PRAGMA synchronous=OFF");
    zelp::PlatformKey key = zelp::load_or_create_key(dir + "/platform.key");
    // Accounts bound as after a successful authentication; the platform's own
    // public key stands in for each medium's encryption key.
    std::int64_t now = static_cast<std::int64_t>(time(nullptr));
    struct {
      const char* token;
      const char* party;
      const char* account;
      std::int64_t expires;
    } rows[] = {{kAlice, "1|alice|900000001", "alice", now + 86400},
                {kBob, "1|bob|900000001", "bob", now + 86400},
                {kStale, "1|carol|900000001", "carol", now - 1}};
    for (auto& r : rows) {
      zelp::Db::Stmt(*db, "INSERT INTO accounts(party, app_type, app_account, csp_id, spm_id, sign_pub, enc_pub) "
                          "VALUES(?,1,?,'900000001','spm',?,?)")
          .bind(1, std::string(r.party)).bind(2, std::string(r.account)).bind_blob(3, key.pub).bind_blob(4, key.pub)
          .run();
      zelp::Db::Stmt(*db, "INSERT INTO tokens(hash, party, expires) VALUES(?,?,?)")
          .bind_blob(1, zelp::sm3(r.token)).bind(2, std::string(r.party)).bind(3, r.expires).run();
    }
    // A user whose token the fuzzer may put into a body ("userToken"), and a
    // trusted peer platform (itself), so that blocks can be made and opened.
    zelp::Db::Stmt(*db, "INSERT INTO users(account, salt, hash, iterations) VALUES('dora', x'00', x'00', 1)").run();
    zelp::Db::Stmt(*db, "INSERT INTO user_tokens(hash, account, expires) VALUES(?, 'dora', ?)")
        .bind_blob(1, zelp::sm3(kUserToken)).bind(2, now + 86400).run();
    FILE* peers = std::fopen((dir + "/peers").c_str(), "w");
    if (!peers) std::abort();
    std::fprintf(peers, "900000002 %s\n", zelp::hex(key.pub).c_str());
    std::fclose(peers);
    platform = std::make_unique<zelp::Platform>(opts, *db, std::move(key));
  }
  ~World() {
    platform.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World* g_world = nullptr;

[[noreturn]] void fault(const char* what, const std::string& method, const std::string& path, int status,
                        const std::string& body) {
  std::fprintf(stderr, "fault: %s: %s %s -> %d %s\n", what, method.c_str(), path.c_str(), status, body.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_world = new World;
  std::atexit([] { delete g_world; });
  return 0;
}

// Input: byte 0 picks the method (bit 3) and the token (bits 0-2); byte 1
// picks a known path, or above the list takes the path from the input up to
// the first newline; the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  World& w = *g_world;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string method = (data[0] & 8) ? "GET" : "POST";
  std::string auth;
  bool valid_token = false;
  in.remove_prefix(2);
  switch (data[0] & 7) {
    case 0: break;
    case 1: auth = std::string("Bearer ") + kAlice; valid_token = true; break;
    case 2: auth = std::string("Bearer ") + kBob; valid_token = true; break;
    case 3: auth = std::string("Bearer ") + kStale; break;
    case 4: auth = kAlice; break;                           // no scheme
    case 5: auth = std::string("bearer ") + kAlice; break;  // wrong case
    case 6: auth = std::string("Bearer ") + kAlice + " "; break;
    default: {  // a token from the input
      auto nl = in.find('\n');
      auth = std::string(in.substr(0, nl));
      in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
      valid_token = auth == std::string("Bearer ") + kAlice || auth == std::string("Bearer ") + kBob;
    }
  }
  std::string path;
  if (data[1] < kPathCount) {
    path = kPaths[data[1]];
  } else {
    auto nl = in.find('\n');
    path = std::string(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }
  std::string body(in);

  zelp::Answer a = w.platform->handle(method, path, auth, body);

  static const std::set<int> documented = {200, 400, 401, 403, 404, 409};
  if (!documented.count(a.status)) fault("status outside the documented set", method, path, a.status, a.body);
  json j = json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) fault("answer is not a JSON object", method, path, a.status, a.body);
  auto code = j.find("code");
  if (code == j.end() || !code->is_number_unsigned()) fault("answer has no code", method, path, a.status, a.body);
  if ((a.status == 200) != (code->get<std::uint64_t>() == 0))
    fault("code and status disagree", method, path, a.status, a.body);
  if (a.status / 100 == 2 && !valid_token && !open_call(method, path))
    fault("protected call answered without a valid token", method, path, a.status, a.body);
  return 0;
}
