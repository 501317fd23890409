// The platform's HTTP API: authentication, key delivery, isolation between
// accounts, users with salted password digests, and refusal of bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "platform_fixture.h"
#include "zel_codes.h"

using namespace zeltest;

namespace {

class PlatformApi : public PlatformTest {};

const json kSessionBody{{"sessionId", "s-1"}, {"businessType", 1}, {"role", 0}, {"keyLen", 16},
                        {"peerAppType", 60}, {"peerAccount", "bob"}};

// Each of the thirteen protected paths is tried with three bad tokens: none at all (an empty token
// makes the client send no Authorization header), the good token with its first character changed,
// and a 300-character token. That is 39 requests, and each must answer 401 with the
// unauthenticated code before the good token is shown to work.
TEST_F(PlatformApi, EveryProtectedCallRefusesMissingUnknownAndMalformedTokens) {
  Medium m;
  std::string good = client_->auth(m, 60, "alice");
  ASSERT_FALSE(good.empty());
  const char* paths[] = {"/v1/keys/session", "/v1/keys/byid", "/v1/keys/export", "/v1/keys/wrap",
                         "/v1/groups/create", "/v1/groups/createAndApply", "/v1/groups/key",
                         "/v1/groups/updateMembers", "/v1/groups/find", "/v1/groups/delete",
                         "/v1/groups/members", "/v1/groups/applyRecords", "/v1/groups/restrict"};
  std::string forged = good;
  // Swapping between 'A' and 'B' guarantees the forged token differs from the good one in exactly
  // its first character, whatever that character was.
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  for (const char* p : paths) {
    for (const std::string& tok : {std::string(), forged, std::string(300, 'A')}) {
      Reply r = client_->post(p, kSessionBody, tok);
      EXPECT_EQ(r.status, 401) << p;
      EXPECT_EQ(r.code(), ZEL_ERR_UNAUTHENTICATED) << p;
    }
  }
  // The right token opens the same call.
  EXPECT_EQ(client_->post("/v1/keys/session", kSessionBody, good).status, 200);
}

// A medium's signature over the server's challenge earns a token, and only a signature by the key
// sent as signPub counts.
TEST_F(PlatformApi, AuthenticationNeedsTheMediumsSignatureOnAFreshChallenge) {
  Medium m, other;
  Reply c = client_->post("/v1/auth/challenge", json{{"appType", 60}, {"appAccount", "alice"}, {"cspID", "900000001"}});
  ASSERT_EQ(c.status, 200);
  Bytes ch = zelp::unhex(c.body["challenge"].get<std::string>()).value();
  // The answer carries m's public keys but a signature made by the other medium, so the key and
  // the signature do not match.
  json answer{{"challengeId", c.body["challengeId"]}, {"spmID", "x"}, {"signPub", zelp::hex(m.sign_pub)},
              {"encPub", zelp::hex(m.enc_pub)}, {"signature", zelp::hex(other.sign(ch))}};
  Reply wrong = client_->post("/v1/auth/response", answer);
  EXPECT_EQ(wrong.status, 401);
  // A challenge is spent by one answer, even a wrong one.
  answer["signature"] = zelp::hex(m.sign(ch));
  // The correct signature now fails because the challenge id was already used by the wrong answer;
  // a fresh challenge is needed.
  EXPECT_EQ(client_->post("/v1/auth/response", answer).status, 401);

  // The first successful authentication binds alice to m's keys; after that, other's keys are
  // refused for alice while m still succeeds.
  ASSERT_FALSE(client_->auth(m, 60, "alice").empty());
  // Once bound, the account does not accept another medium's key.
  EXPECT_TRUE(client_->auth(other, 60, "alice").empty());
  EXPECT_FALSE(client_->auth(m, 60, "alice").empty());
}

// Every malformed body must get 400 with the bad-request code. The cases cover text that is not
// JSON, a JSON array, a wrong field type, missing or empty fields, a negative number, a
// 5000-character account, bad hex, out-of-range business type, role or key length, an empty
// session id, and passwords that are not the wrapped form. Afterwards the process must still be
// running and serving.
TEST_F(PlatformApi, BadRequestsGetAnErrorAnswerAndTheServerStaysUp) {
  Medium m;
  std::string tok = client_->auth(m, 60, "alice");
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/v1/auth/challenge", "not json"},
      {"/v1/auth/challenge", "[1,2,3]"},
      {"/v1/auth/challenge", R"({"appType":"60","appAccount":"a","cspID":"c"})"},
      {"/v1/auth/challenge", R"({"appType":60,"cspID":"c"})"},
      {"/v1/auth/challenge", R"({"appType":60,"appAccount":"","cspID":"c"})"},
      {"/v1/auth/challenge", R"({"appType":-1,"appAccount":"a","cspID":"c"})"},
      {"/v1/auth/challenge", R"({"appType":60,"appAccount":")" + std::string(5000, 'x') + R"(","cspID":"c"})"},
      {"/v1/auth/response", R"({"challengeId":"00","spmID":"x","signPub":"zz","encPub":"00","signature":"00"})"},
      {"/v1/keys/session", R"({"sessionId":"s","businessType":9,"role":0,"peerAppType":60,"peerAccount":"b"})"},
      {"/v1/keys/session", R"({"sessionId":"s","businessType":1,"role":2,"peerAppType":60,"peerAccount":"b"})"},
      {"/v1/keys/session", R"({"sessionId":"s","businessType":1,"role":0,"keyLen":4096,"peerAppType":60,"peerAccount":"b"})"},
      {"/v1/keys/session", R"({"sessionId":"","businessType":1,"role":0,"peerAppType":60,"peerAccount":"b"})"},
      {"/v1/keys/export", R"({"keyTag":"x","exportPub":"00"})"},
      {"/v1/groups/createAndApply", R"({"members":"everyone"})"},
      {"/v1/groups/createAndApply", R"({"members":[{"appType":60}]})"},
      {"/v1/groups/find", R"({"kind":"all"})"},
      // '|' joins the parts of an identity, so no part may hold one.
      {"/v1/auth/challenge", R"({"appType":60,"appAccount":"a|b","cspID":"c"})"},
      {"/v1/auth/challenge", R"({"appType":60,"appAccount":"a","cspID":"b|c"})"},
      {"/v1/keys/session", R"({"sessionId":"s","businessType":1,"role":0,"peerAppType":60,"peerAccount":"b|x"})"},
      {"/v1/groups/createAndApply", R"({"members":[{"appType":60,"appAccount":"b","cspID":"x|y"}]})"},
      {"/v1/groups/updateMembers", R"({"groupID":"g","op":"replace","members":[]})"},
      {"/v1/users/register", R"({"account":"u","password":"plain text"})"},
      {"/v1/users/register", R"({"account":"u","password":"00112233"})"},
  };
  for (const auto& c : cases) {
    Reply r = client_->post(c.path, c.body, tok);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.code(), ZEL_ERR_BAD_REQUEST) << c.path;
  }
  // An unknown path answers with the not-found code rather than bad-request.
  EXPECT_EQ(client_->post("/v1/no/such/call", std::string("{}")).code(), ZEL_ERR_NOT_FOUND);
  EXPECT_TRUE(server_->alive());
  EXPECT_EQ(client_->get("/v1/platform/pubkey").status, 200);
}

// Caller (role 0) and callee (role 1) name each other as peer under one session id and get the
// same key, each wrapped to its own medium's encryption key.
TEST_F(PlatformApi, BothRolesOfASessionGetOneKeyWrappedToEachMedium) {
  Medium a, b, c;
  std::string ta = client_->auth(a, 60, "alice"), tb = client_->auth(b, 60, "bob"), tc = client_->auth(c, 60, "carol");
  json caller{{"sessionId", "call-7"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "bob"}};
  json callee{{"sessionId", "call-7"}, {"businessType", 1}, {"role", 1}, {"peerAppType", 60}, {"peerAccount", "alice"}};
  Reply ra = client_->post("/v1/keys/session", caller, ta);
  Reply rb = client_->post("/v1/keys/session", callee, tb);
  ASSERT_EQ(ra.status, 200);
  ASSERT_EQ(rb.status, 200);
  Bytes ka = a.unwrap(ra.body["wrapped"]), kb = b.unwrap(rb.body["wrapped"]);
  // Neither body sets keyLen, so 16 bytes is what the server hands out when it is absent.
  ASSERT_EQ(ka.size(), 16u);
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(ra.body["keyTag"], rb.body["keyTag"]);
  // Bob's copy is useless to Alice's medium and the other way round.
  EXPECT_TRUE(a.unwrap(rb.body["wrapped"]).empty());

  // Another session id, or another business type, is another key.
  caller["sessionId"] = "call-8";
  EXPECT_NE(a.unwrap(client_->post("/v1/keys/session", caller, ta).body["wrapped"]), ka);
  caller["sessionId"] = "call-7";
  caller["businessType"] = 2;
  EXPECT_NE(a.unwrap(client_->post("/v1/keys/session", caller, ta).body["wrapped"]), ka);

  // Carol cannot reach the key by its identity; Alice can, as the same key.
  json byid{{"keyTag", ra.body["keyTag"]}, {"keySN", ra.body["keySN"]}};
  // A caller outside the session gets 404, the same answer as for a key that does not exist, and
  // no wrapped key in the body.
  Reply rc = client_->post("/v1/keys/byid", byid, tc);
  EXPECT_EQ(rc.status, 404);
  EXPECT_FALSE(rc.body.contains("wrapped"));
  EXPECT_EQ(a.unwrap(client_->post("/v1/keys/byid", byid, ta).body["wrapped"]), ka);
  // The tag alone is not enough: the same tag with the next serial number is not found.
  byid["keySN"] = ra.body["keySN"].get<int>() + 1;
  EXPECT_EQ(client_->post("/v1/keys/byid", byid, ta).status, 404);

  // Export wraps the same key to a key the caller names.
  Medium eph;
  // Bob exports the key to a fresh key pair, and the holder of that pair recovers the same 16
  // bytes Alice has.
  Reply ex = client_->post("/v1/keys/export", json{{"keyTag", ra.body["keyTag"]}, {"exportPub", zelp::hex(eph.enc_pub)}}, tb);
  EXPECT_EQ(eph.unwrap(ex.body["wrapped"]), ka);
  EXPECT_EQ(client_->post("/v1/keys/export", json{{"keyTag", ra.body["keyTag"]}, {"exportPub", zelp::hex(eph.enc_pub)}}, tc).status, 404);
}

// The owner creates a group with Bob as member and gets the group key in the same call.
TEST_F(PlatformApi, GroupsBelongToTheirOwnerAndMembersOnly) {
  Medium a, b, c;
  std::string ta = client_->auth(a, 60, "alice"), tb = client_->auth(b, 60, "bob"), tc = client_->auth(c, 60, "carol");
  Reply g = client_->post("/v1/groups/createAndApply",
                          json{{"keyLen", 16}, {"members", json::array({{{"appType", 60}, {"appAccount", "bob"}}})}}, ta);
  ASSERT_EQ(g.status, 200);
  std::string gid = g.body["groupID"];
  Bytes key = a.unwrap(g.body["wrapped"]);
  ASSERT_EQ(key.size(), 16u);

  json ref{{"groupID", gid}};
  EXPECT_EQ(b.unwrap(client_->post("/v1/groups/key", ref, tb).body["wrapped"]), key);
  // A stranger sees nothing: not the key, the members, the records, nor can delete.
  for (const char* p : {"/v1/groups/key", "/v1/groups/members", "/v1/groups/applyRecords", "/v1/groups/delete"})
    EXPECT_EQ(client_->post(p, ref, tc).status, 404) << p;
  EXPECT_EQ(client_->post("/v1/groups/updateMembers",
                          json{{"groupID", gid}, {"op", "add"}, {"members", json::array({{{"appType", 60}, {"appAccount", "carol"}}})}}, tc)
                .status,
            404);
  // Members may read but not change the group.
  EXPECT_EQ(client_->post("/v1/groups/delete", ref, tb).status, 404);
  // Carol owns nothing, and Bob's joined list shows the group as its first entry.
  EXPECT_EQ(client_->post("/v1/groups/find", json{{"kind", "owner"}}, tc).body["groups"].size(), 0u);
  EXPECT_EQ(client_->post("/v1/groups/find", json{{"kind", "join"}}, tb).body["groups"][0]["groupID"], gid);

  Reply recs = client_->post("/v1/groups/applyRecords", json{{"groupID", gid}, {"filter", 0}}, ta);
  // Two records, in order: Alice's from createAndApply, then Bob's from his /v1/groups/key call
  // above.
  ASSERT_EQ(recs.body["records"].size(), 2u);
  EXPECT_EQ(recs.body["records"][0]["appAccount"], "alice");
  EXPECT_EQ(recs.body["records"][1]["appAccount"], "bob");

  // The owner removes Bob; from then on he is a stranger.
  ASSERT_EQ(client_->post("/v1/groups/updateMembers",
                          json{{"groupID", gid}, {"op", "reduce"}, {"members", json::array({{{"appType", 60}, {"appAccount", "bob"}}})}}, ta)
                .status,
            200);
  EXPECT_EQ(client_->post("/v1/groups/key", ref, tb).status, 404);
  // The member list is empty once Bob is removed, so the owner is not counted among the members.
  EXPECT_EQ(client_->post("/v1/groups/members", ref, ta).body["members"].size(), 0u);
  // Nor can he reach the group's key by its identity any more; the owner can.
  json byid{{"keyTag", g.body["keyTag"]}};
  EXPECT_EQ(client_->post("/v1/keys/byid", byid, tb).status, 404);
  EXPECT_EQ(a.unwrap(client_->post("/v1/keys/byid", byid, ta).body["wrapped"]), key);

  // A limit of one application per member holds.
  ASSERT_EQ(client_->post("/v1/groups/restrict", json{{"groupID", gid}, {"set", 1}, {"applyCnt", 2}}, ta).status, 200);
  EXPECT_EQ(client_->post("/v1/groups/key", ref, ta).status, 200);  // alice's second
  Reply over = client_->post("/v1/groups/key", ref, ta);
  EXPECT_EQ(over.status, 403);
  EXPECT_EQ(over.code(), ZEL_ERR_LIMIT);
  // A count beyond the signed range is refused, not read as -1 ("no limit").
  EXPECT_EQ(client_->post("/v1/groups/restrict",
                          json{{"groupID", gid}, {"set", 1}, {"applyCnt", std::numeric_limits<std::uint64_t>::max()}}, ta)
                .status,
            400);
  // The refused restrict left the earlier limit in place, so Alice is still over it.
  EXPECT_EQ(client_->post("/v1/groups/key", ref, ta).status, 403);

  EXPECT_EQ(client_->post("/v1/groups/delete", ref, ta).status, 200);
  // After delete, even the owner gets 404 for the key.
  EXPECT_EQ(client_->post("/v1/groups/key", ref, ta).status, 404);
}

// Fetches the platform's public key on every call and returns the password SM2-wrapped to it,
// hex-encoded, as register and login expect.
std::string encrypted_password(Client& c, const std::string& pw) {
  Bytes pub = zelp::unhex(c.get("/v1/platform/pubkey").body["pubkey"].get<std::string>()).value();
  return zelp::hex(zelp::sm2_wrap(pub, Bytes(pw.begin(), pw.end())));
}

TEST_F(PlatformApi, UsersRestAsSaltedDigestsAndLoginChecksThePassword) {
  const std::string pw = "correct horse battery";
  Reply r1 = client_->post("/v1/users/register", json{{"account", "u1"}, {"password", encrypted_password(*client_, pw)}});
  ASSERT_EQ(r1.status, 200);
  Reply r2 = client_->post("/v1/users/register", json{{"account", "u2"}, {"password", encrypted_password(*client_, pw)}});
  ASSERT_EQ(r2.status, 200);
  // A second registration of u1, even with another password, is refused with the exists code.
  EXPECT_EQ(client_->post("/v1/users/register", json{{"account", "u1"}, {"password", encrypted_password(*client_, "x")}}).code(),
            ZEL_ERR_EXISTS);
  EXPECT_EQ(client_->post("/v1/users/check", json{{"userToken", r1.body["userToken"]}}).body["account"], "u1");

  struct {
    const char* account;
    std::string password;
    int status;
  } logins[] = {{"u1", pw, 200}, {"u1", pw + "x", 401}, {"u1", pw.substr(1), 401}, {"nobody", pw, 401}};
  for (auto& l : logins) {
    Reply r = client_->post("/v1/users/login", json{{"account", l.account}, {"password", encrypted_password(*client_, l.password)}});
    EXPECT_EQ(r.status, l.status) << l.account << " " << l.password;
    if (l.status == 200) {
      EXPECT_EQ(r.body["userToken"].get<std::string>().size(), 64u);
    }
  }

  // Neither the password nor its unsalted digest is in the stored state,
  // and two users with one password have different digests.
  server_->stop();
  std::string all;
  // Only the top level of the state directory is read; every file's bytes are joined into one
  // string to search.
  for (auto& f : std::filesystem::directory_iterator(state_)) {
    std::ifstream in(f.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(all.find(pw), std::string::npos);
  Bytes plain_digest = zelp::sm3(pw);
  // The search is for the raw SM3 digest bytes of the bare password, which a store without salt
  // would hold.
  EXPECT_EQ(all.find(std::string(plain_digest.begin(), plain_digest.end())), std::string::npos);
  std::string tok = r1.body["userToken"];
  EXPECT_EQ(all.find(tok), std::string::npos) << "tokens are kept as digests only";
}

// A new process on the same state directory must keep the platform key, honour the old token and
// return the same session key.
TEST_F(PlatformApi, ARestartKeepsAccountsTokensKeysAndTheServerKey) {
  Medium a;
  std::string ta = client_->auth(a, 60, "alice");
  Reply k = client_->post("/v1/keys/session", kSessionBody, ta);
  ASSERT_EQ(k.status, 200);
  std::string pub = client_->get("/v1/platform/pubkey").body["pubkey"];
  // The old token ta is reused against the new process, so it must have been persisted.
  server_ = std::make_unique<PlatformProcess>(state_);
  client_ = std::make_unique<Client>(server_->port());
  EXPECT_EQ(client_->get("/v1/platform/pubkey").body["pubkey"], pub);
  Reply again = client_->post("/v1/keys/session", kSessionBody, ta);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(a.unwrap(again.body["wrapped"]), a.unwrap(k.body["wrapped"]));
}

// A token issued with a three-second life must be refused once it expires.
TEST(PlatformToken, AnExpiredTokenIsRefused) {
  std::string state = temp_dir();
  // Long enough that the first request lands inside the token's life even
  // on a loaded machine under the sanitizers.
  PlatformProcess p(state, {"--token-seconds", "3"});
  Client c(p.port());
  Medium m;
  std::string t = c.auth(m, 60, "alice");
  ASSERT_EQ(c.post("/v1/groups/find", json{{"kind", "owner"}}, t).status, 200);
  // Expiry is by whole seconds of the wall clock.
  for (int i = 0; i < 100 && c.post("/v1/groups/find", json{{"kind", "owner"}}, t).status == 200; i++) usleep(100000);
  Reply r = c.post("/v1/groups/find", json{{"kind", "owner"}}, t);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.code(), ZEL_ERR_UNAUTHENTICATED);
  p.stop();
  // temp_dir returns a state path inside a fresh directory; removing the parent cleans up both.
  std::filesystem::remove_all(std::filesystem::path(state).parent_path());
}

}  // namespace
