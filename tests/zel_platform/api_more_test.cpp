// The platform's calls for key filling, binding, public-key reports, user
// information, verification and image codes, organisations and key blocks
// between two platforms.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform_fixture.h"
#include "skfcrypto/sm3.h"
#include "skfcrypto/sm4.h"
#include "zel_codes.h"

using namespace zeltest;
namespace fs = std::filesystem;

namespace {

// Adds helpers that work on the fixture's client_ and on the server's state_ directory.
class PlatformMore : public PlatformTest {
 protected:
  std::string pw_hex(const std::string& pw) {
    // Fetches the platform key again on every call; value() throws if the key is not hex.
    Bytes pub = zelp::unhex(client_->get("/v1/platform/pubkey").body["pubkey"].get<std::string>()).value();
    // The password is SM2-wrapped to the platform key and hex-encoded, so requests never carry it
    // in the clear.
    return zelp::hex(zelp::sm2_wrap(pub, Bytes(pw.begin(), pw.end())));
  }
  std::string user(const std::string& account, const std::string& pw) {
    Reply r = client_->post("/v1/users/register", json{{"account", account}, {"password", pw_hex(pw)}});
    // An empty string stands for a failed registration, so callers can check it with
    // ASSERT_FALSE(empty()).
    return r.status == 200 ? r.body["userToken"].get<std::string>() : std::string();
  }
  // The last code the outbox holds for `to`.
  std::string outbox_code(const std::string& to) {
    // The outbox is read again on every call, so a code sent after an earlier call is found.
    std::ifstream in(state_ + "/outbox");
    std::string line, code;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string date, time, kind, who, c;
      // Each line is read as five whitespace-separated fields: date, time, kind, receiver and
      // code.
      ls >> date >> time >> kind >> who >> c;
      // Later lines overwrite earlier ones, so the last matching line wins; with no outbox file or
      // no match the result is empty.
      if (who == to) code = c;
    }
    return code;
  }
};

// CBC decryption with an all-zero IV. The data is taken in whole 16-byte blocks and no padding is
// stripped, so the output is as long as the input.
Bytes sm4_cbc_decrypt(const Bytes& key, const Bytes& data) {
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(key.data(), rk);
  // The SM4 schedule yields encryption round keys; reversing their order makes sm4_ecb decrypt.
  skfcrypto::sm4_reverse_round_keys(rk);
  Bytes out(data.size());
  std::uint8_t iv[16] = {0};
  for (std::size_t off = 0; off < data.size(); off += 16) {
    skfcrypto::sm4_ecb(rk, &data[off], &out[off], 1);
    for (int i = 0; i < 16; i++) out[off + i] ^= iv[i];
    // The next block is XORed with this ciphertext block, so the IV is copied from data and not
    // from out.
    std::memcpy(iv, &data[off], 16);
  }
  return out;
}

// What a medium does with a fill: unwrap the transport key, decrypt, check.
Bytes open_fill(const Medium& m, const json& body) {
  // A fill wrapped for another medium does not unwrap to 16 bytes, so open_fill returns empty
  // rather than decrypting with a wrong key.
  Bytes t = m.unwrap(body["wrappedKey"]);
  if (t.size() != 16) return {};
  Bytes clear = sm4_cbc_decrypt(t, zelp::unhex(body["data"].get<std::string>()).value());
  Bytes d = zelp::sm3(std::string(clear.begin(), clear.end()));
  // The SM3 digest of the clear bytes must match the digest the server sent as hex; any mismatch
  // gives an empty result.
  return zelp::hex(d) == body["digest"].get<std::string>() ? clear : Bytes();
}

// Every new call must answer 401 with the unauthenticated code when the token is missing or bad,
// and leave the account working.
TEST_F(PlatformMore, NewCallsRefuseMissingAndForgedTokens) {
  Medium m;
  std::string net = client_->auth(m, 60, "alice"), usr = user("u1", "pw-1");
  ASSERT_FALSE(net.empty());
  ASSERT_FALSE(usr.empty());
  std::string forged_net = net, forged_usr = usr;
  // Changing the second character gives a token of the same length and form that differs in one
  // place.
  forged_net[1] = forged_net[1] == 'A' ? 'B' : 'A';
  forged_usr[1] = forged_usr[1] == 'A' ? 'B' : 'A';
  // Network-token calls, each with a body good enough to pass once the token does.
  struct {
    const char* path;
    json body;
  } net_calls[] = {
      {"/v1/fill/reportSN", {{"keyTag", "00"}, {"keySN", 0}}},
      {"/v1/bind/unbind", json::object()},
      {"/v1/bind/status", json::object()},
      {"/v1/keys/reportPubkey", {{"signPub", zelp::hex(m.sign_pub)}, {"encPub", zelp::hex(m.enc_pub)}, {"signature", zelp::hex(m.sign(m.enc_pub))}}},
      {"/v1/blocks/session", {{"sessionId", "s"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "bob"}}},
      {"/v1/blocks/groupCreate", {{"keyLen", 16}, {"members", json::array()}}},
      {"/v1/blocks/groupKey", {{"groupID", "g"}}},
  };
  for (auto& c : net_calls) {
    // The four tokens tried are none, a forged one, a 300-character one, and a user token in the
    // place of a network token.
    for (const std::string& tok : {std::string(), forged_net, std::string(300, 'A'), usr}) {
      Reply r = client_->post(c.path, c.body, tok);
      EXPECT_EQ(r.status, 401) << c.path;
      EXPECT_EQ(r.code(), ZEL_ERR_UNAUTHENTICATED) << c.path;
    }
  }
  // User-token calls carry the token in the body: a forged or network token
  // is refused, a missing one is a bad request.
  struct {
    const char* path;
    json body;
  } user_calls[] = {
      {"/v1/users/unregister", json::object()},
      {"/v1/users/info", json::object()},
      {"/v1/users/update", {{"city", "x"}}},
      {"/v1/orgs/join", {{"orgCode", "KORU-OPEN"}}},
      {"/v1/orgs/search", json::object()},
      {"/v1/fill/create", {{"spmID", "spm"}, {"encPub", zelp::hex(m.enc_pub)}, {"keyLen", 32}}},
  };
  for (auto& c : user_calls) {
    // With no userToken in the body the request is malformed, so it gets 400, not 401.
    EXPECT_EQ(client_->post(c.path, c.body).status, 400) << c.path;
    // A forged user token and a valid network token are both refused when placed in the body.
    for (const std::string& tok : {forged_usr, net}) {
      json b = c.body;
      b["userToken"] = tok;
      Reply r = client_->post(c.path, b);
      EXPECT_EQ(r.status, 401) << c.path;
      EXPECT_EQ(r.code(), ZEL_ERR_UNAUTHENTICATED) << c.path;
    }
  }
  // The user account is still there: the forged calls changed nothing.
  EXPECT_EQ(client_->post("/v1/users/check", json{{"userToken", usr}}).status, 200);
  // After all the refused calls, the network token still works as well.
  EXPECT_EQ(client_->post("/v1/bind/status", json::object(), net).status, 200);
}

// Malformed input must give 400 with the bad-request or block code, must send no code, and must
// not stop the server.
TEST_F(PlatformMore, BadRequestsToTheNewCallsGetAnErrorAnswer) {
  Medium m;
  std::string net = client_->auth(m, 60, "alice"), usr = user("u1", "pw-1");
  std::string enc = zelp::hex(m.enc_pub);
  struct {
    const char* path;
    json body;
    // Selects whether the case carries the network token in the header; the others send an empty
    // one.
    bool net_token;
  } cases[] = {
      {"/v1/fill/create", {{"userToken", usr}, {"spmID", ""}, {"encPub", enc}}, false},
      {"/v1/fill/create", {{"userToken", usr}, {"spmID", "s"}, {"encPub", "00"}}, false},
      {"/v1/fill/create", {{"userToken", usr}, {"spmID", "s"}, {"encPub", std::string(128, 'F')}}, false},
      {"/v1/fill/create", {{"userToken", usr}, {"spmID", "s"}, {"encPub", enc}, {"keyLen", 17}}, false},
      {"/v1/fill/create", {{"userToken", usr}, {"spmID", "s"}, {"encPub", enc}, {"keyLen", 1 << 30}}, false},
      {"/v1/fill/create", {{"userToken", usr}, {"spmID", "s"}, {"encPub", enc}, {"mode", "replace"}}, false},
      {"/v1/users/verifyCode", {{"receiver", "no-at-sign"}, {"kind", 1}}, false},
      {"/v1/users/verifyCode", {{"receiver", "123abc"}, {"kind", 2}}, false},
      {"/v1/users/verifyCode", {{"receiver", "a@b\nforged line"}, {"kind", 1}}, false},
      {"/v1/users/verifyCode", {{"receiver", "a@b"}, {"kind", 3}}, false},
      {"/v1/users/register", {{"account", "a@b"}, {"accountType", "fax"}, {"identityCode", "1"}}, false},
      {"/v1/users/update", {{"userToken", usr}, {"sex", 7}}, false},
      {"/v1/users/update", {{"userToken", usr}, {"city", std::string(40, 'c')}}, false},
      {"/v1/users/update", {{"userToken", usr}, {"newPassword", "plain"}}, false},
      {"/v1/fill/reportSN", {{"keyTag", "t"}, {"keySN", -1}}, true},
      {"/v1/keys/reportPubkey", {{"signPub", zelp::hex(m.sign_pub)}, {"encPub", "00"}, {"signature", "00"}}, true},
      {"/v1/blocks/session", {{"sessionId", "s"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "b"}, {"block", "text"}}, true},
      {"/v1/blocks/session", {{"sessionId", "s"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "b"}, {"block", {{"data", "5A4B4231"}}}}, true},
      {"/v1/blocks/session", {{"sessionId", "s"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "b"}, {"block", {{"data", std::string(600, '0')}}}}, true},
  };
  // Covers, in order: bad fill requests (empty spmID, short or long encPub, keyLen 17 or 1<<30,
  // unknown mode), bad code receivers and kind, an unknown account type, bad profile updates, a
  // negative keySN, a bad public-key report, and blocks that are text, too short or oversized.
  for (auto& c : cases) {
    Reply r = client_->post(c.path, c.body, c.net_token ? net : "");
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body.dump().substr(0, 120);
    // Block cases can fail with the block code and the rest with bad-request, so either one is
    // accepted; the code is printed in hex on failure.
    EXPECT_TRUE(r.code() == ZEL_ERR_BAD_REQUEST || r.code() == ZEL_ERR_BLOCK) << c.path << " " << std::hex << r.code();
  }
  // Nothing reached the outbox from the refused receivers.
  EXPECT_FALSE(fs::exists(state_ + "/outbox") && fs::file_size(state_ + "/outbox") > 0);
  // A request that crashed the server would leave it dead here.
  EXPECT_TRUE(server_->alive());
}

// A fill opens only with its medium's key, an append goes on from where the last fill ended, and
// only the medium's own account may report its position.
TEST_F(PlatformMore, AFillReachesOnlyItsMediumAndAppendsWhereItEnded) {
  Medium m, other;
  std::string usr = user("filler", "pw-f"), usr2 = user("stranger", "pw-s");
  json req{{"userToken", usr}, {"spmID", "spm-alice"}, {"encPub", zelp::hex(m.enc_pub)}, {"keyLen", 64}};
  Reply f = client_->post("/v1/fill/create", req);
  ASSERT_EQ(f.status, 200);
  // The numbers work out to 16 bytes per key: 64 bytes are keys 0 to 3, so the append below starts
  // at 4, and 32 more bytes make 6 keys.
  EXPECT_EQ(f.body["startSN"], 0);
  EXPECT_EQ(f.body["keyLen"], 64);
  Bytes first = open_fill(m, f.body);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_TRUE(open_fill(other, f.body).empty()) << "another medium cannot open the fill";
  // Server's choice when no length is asked for.
  json dflt = req;
  dflt.erase("keyLen");
  // The same request without keyLen gets the server's default length.
  EXPECT_EQ(client_->post("/v1/fill/create", dflt).body["keyLen"], 16384);

  json app = req;
  app["mode"] = "append";
  app["keyTag"] = f.body["keyTag"];
  app["keyLen"] = 32;
  Reply a = client_->post("/v1/fill/create", app);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["startSN"], 4);
  EXPECT_EQ(a.body["keyTag"], f.body["keyTag"]);
  Bytes more = open_fill(m, a.body);
  EXPECT_EQ(more.size(), 32u);
  // The appended bytes must be new key material, not the start of the first fill again.
  EXPECT_NE(more, Bytes(first.begin(), first.begin() + 32));
  // Another user, or another medium of the same user, cannot append to it.
  app["userToken"] = usr2;
  // A fill of another user is answered as not found (404), not as forbidden.
  EXPECT_EQ(client_->post("/v1/fill/create", app).status, 404);
  app["userToken"] = usr;
  app["spmID"] = "spm-other";
  // The same user under another spmID cannot reach the fill either.
  EXPECT_EQ(client_->post("/v1/fill/create", app).status, 404);

  // The medium's own account reports its position; others cannot.
  std::string net = client_->auth(m, 60, "alice"), net2 = client_->auth(other, 60, "bob");
  // The network tokens are taken only now, for medium m as "alice" and for the other medium as
  // "bob".
  json rep{{"keyTag", f.body["keyTag"]}, {"keySN", 3}};
  Reply r = client_->post("/v1/fill/reportSN", rep, net);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["reportedSN"], 3);
  rep["keySN"] = 1;  // never backwards
  // A lower keySN is accepted but does not move the reported position back.
  EXPECT_EQ(client_->post("/v1/fill/reportSN", rep, net).body["reportedSN"], 3);
  rep["keySN"] = 7;  // 6 keys in all
  // 7 is past the 6 keys the two fills hold, so it is refused.
  EXPECT_EQ(client_->post("/v1/fill/reportSN", rep, net).status, 400);
  rep["keySN"] = 2;
  // Bob's medium does not own the fill, so the report is not found.
  EXPECT_EQ(client_->post("/v1/fill/reportSN", rep, net2).status, 404);
}

// Unbinding ends every token of the medium and lets another medium bind the account.
TEST_F(PlatformMore, UnbindingEndsTheTokensAndFreesTheAccountForAnotherMedium) {
  Medium m, other;
  // Two logins with the same medium give two tokens, and both must end on unbinding.
  std::string t1 = client_->auth(m, 60, "alice"), t2 = client_->auth(m, 60, "alice");
  ASSERT_FALSE(t2.empty());
  // The status is 1 for the spmID the medium was bound under and 2 for any other.
  EXPECT_EQ(client_->post("/v1/bind/status", json{{"spmID", "spm-alice"}}, t1).body["status"], 1);
  EXPECT_EQ(client_->post("/v1/bind/status", json{{"spmID", "spm-else"}}, t1).body["status"], 2);
  // While bound, the account refuses another medium.
  EXPECT_TRUE(client_->auth(other, 60, "alice").empty()) << "bound to the first medium";
  ASSERT_EQ(client_->post("/v1/bind/unbind", json::object(), t1).status, 200);
  // A network-token call that returns 401 shows that both tokens have ended.
  for (auto& t : {t1, t2}) EXPECT_EQ(client_->post("/v1/groups/find", json{{"kind", "owner"}}, t).status, 401);
  std::string t3 = client_->auth(other, 60, "alice");
  ASSERT_FALSE(t3.empty());
  // After the other medium binds, the first one is refused in turn.
  EXPECT_TRUE(client_->auth(m, 60, "alice").empty()) << "now bound to the other medium";
}

// A new encryption key is taken only when it is signed by the signing key bound to the account.
TEST_F(PlatformMore, APublicKeyReportNeedsTheBoundSigningKey) {
  Medium m, thief;
  std::string t = client_->auth(m, 60, "alice");
  // Only fresh's encryption key is used; it plays m's replacement key.
  Medium fresh;  // a new encryption key for m
  json rep{{"signPub", zelp::hex(m.sign_pub)}, {"encPub", zelp::hex(fresh.enc_pub)}, {"signature", zelp::hex(m.sign(fresh.enc_pub))}};
  // Signed by another key, or naming another signing key: refused.
  json bad = rep;
  // Signed by a key other than m's signing key: refused with 403.
  bad["signature"] = zelp::hex(thief.sign(fresh.enc_pub));
  EXPECT_EQ(client_->post("/v1/keys/reportPubkey", bad, t).status, 403);
  bad = rep;
  // Naming another signing key does not help, even when the signature matches that key.
  bad["signPub"] = zelp::hex(thief.sign_pub);
  bad["signature"] = zelp::hex(thief.sign(fresh.enc_pub));
  EXPECT_EQ(client_->post("/v1/keys/reportPubkey", bad, t).status, 403);
  json s{{"sessionId", "r-1"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "bob"}};
  // Before the report, session keys are still wrapped to m's original encryption key.
  EXPECT_EQ(m.unwrap(client_->post("/v1/keys/session", s, t).body["wrapped"]).size(), 16u);
  ASSERT_EQ(client_->post("/v1/keys/reportPubkey", rep, t).status, 200);
  // Keys now travel to the reported key.
  Reply k = client_->post("/v1/keys/session", s, t);
  // After the report, the same session's key is wrapped to the new key, which m can no longer
  // open.
  EXPECT_EQ(fresh.unwrap(k.body["wrapped"]).size(), 16u);
  EXPECT_TRUE(m.unwrap(k.body["wrapped"]).empty());
}

// A code account needs a code from the outbox. Each code works once, a wrong try spends it, and
// the database never holds it in the clear.
TEST_F(PlatformMore, CodeAccountsNeedTheCodeFromTheOutboxOnce) {
  const std::string to = "user@example.test";
  json code_req{{"receiver", to}, {"kind", 1}};
  ASSERT_EQ(client_->post("/v1/users/verifyCode", code_req).status, 200);
  std::string code = outbox_code(to);
  ASSERT_EQ(code.size(), 6u);
  // The wrong code is chosen to differ from the real one in every case, even when the real one is
  // "000000".
  json reg{{"account", to}, {"accountType", "mail"}, {"identityCode", code == "000000" ? "000001" : "000000"}};
  // A wrong code spends the code: the right one no longer works after it.
  EXPECT_EQ(client_->post("/v1/users/register", reg).code(), ZEL_ERR_CODE);
  // The real code after a wrong try is refused: the wrong try spent it.
  reg["identityCode"] = code;
  EXPECT_EQ(client_->post("/v1/users/register", reg).code(), ZEL_ERR_CODE);
  ASSERT_EQ(client_->post("/v1/users/verifyCode", code_req).status, 200);
  reg["identityCode"] = outbox_code(to);
  Reply r = client_->post("/v1/users/register", reg);
  ASSERT_EQ(r.status, 200);
  // The code was used up by the registration.
  json login{{"account", to}, {"accountType", "mail"}, {"identityCode", reg["identityCode"]}};
  // Registration used up the code, so logging in with it again fails.
  EXPECT_EQ(client_->post("/v1/users/login", login).code(), ZEL_ERR_CODE);
  ASSERT_EQ(client_->post("/v1/users/verifyCode", code_req).status, 200);
  login["identityCode"] = outbox_code(to);
  EXPECT_EQ(client_->post("/v1/users/login", login).status, 200);
  // No password opens a code account.
  EXPECT_EQ(client_->post("/v1/users/login", json{{"account", to}, {"password", pw_hex("anything")}}).status, 401);
  // The database holds no code in the clear.
  server_->stop();
  // The whole database file is read as bytes and searched for the last code used.
  std::ifstream in(state_ + "/platform.db", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all.find(login["identityCode"].get<std::string>()), std::string::npos);
}

// Reads the digits of an image code: 3x5 cells scaled by 4 after a 4-pixel
// margin, a 4-cell pitch (the layout the platform documents).
std::string read_pgm(const Bytes& img) {
  // Parses a binary PGM ("P5"); any other magic, a width of 8 or less, or a size other than header
  // plus w*h gives an empty string.
  std::string s(img.begin(), img.end());
  std::istringstream in(s);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  in >> magic >> w >> h >> maxv;
  // tellg stops right after the max value, on the single whitespace byte that ends the header; the
  // pixels start one byte later.
  std::size_t base = static_cast<std::size_t>(in.tellg()) + 1;
  if (magic != "P5" || w <= 8 || img.size() != base + static_cast<std::size_t>(w * h)) return {};
  static const char* glyphs[10] = {"111101101101111", "010110010010111", "111001111100111", "111001111001111",
                                   "101101111001001", "111100111001111", "111100111101111", "111001001001001",
                                   "111101111101111", "111101111001111"};
  std::string out;
  // Each digit is 16 pixels wide (4 cells of 4) after the 4-pixel left margin, so a width of 72
  // gives (72-8)/16 = 4 digits.
  for (int d = 0; d < (w - 8) / 16; d++) {
    std::string cells;
    for (int cy = 0; cy < 5; cy++)
      for (int cx = 0; cx < 3; cx++) cells += img[base + static_cast<std::size_t>((4 + cy * 4 + 1) * w + 4 + d * 16 + cx * 4 + 1)] == 0 ? '1' : '0';
    // One pixel, one step inside each 4x4 cell, is read, and black (0) marks a set cell. For digit
    // 1, cell cx=2, cy=0, that is row 5, column 4+16+8+1 = 29. The 15 cells, read row by row, must
    // match a glyph exactly.
    int found = -1;
    for (int g = 0; g < 10; g++)
      if (cells == glyphs[g]) found = g;
    // A digit that matches no glyph makes the whole result empty, so the caller's size check
    // fails.
    if (found < 0) return {};
    out += static_cast<char>('0' + found);
  }
  return out;
}

// After five failed logins even the right password needs an image code. A wrong image code spends
// it, and a success clears the count.
TEST_F(PlatformMore, FiveFailedLoginsAskForAnImageCode) {
  ASSERT_FALSE(user("ivy", "right-pw").empty());
  json login{{"account", "ivy"}, {"password", pw_hex("wrong")}};
  for (int i = 0; i < 5; i++) EXPECT_EQ(client_->post("/v1/users/login", login).code(), ZEL_ERR_CREDENTIALS);
  login["password"] = pw_hex("right-pw");
  // The right password is refused with the code error, not the credentials error.
  EXPECT_EQ(client_->post("/v1/users/login", login).code(), ZEL_ERR_CODE);
  Reply img = client_->post("/v1/users/imgCode", json::object());
  ASSERT_EQ(img.status, 200);
  std::string code = read_pgm(zelp::unhex(img.body["img"].get<std::string>()).value());
  ASSERT_EQ(code.size(), 4u);
  login["imgCodeID"] = img.body["imgCodeID"];
  // The chosen code is certain to be wrong, even when the image shows "0000".
  login["imgCode"] = code == "0000" ? "0001" : "0000";
  EXPECT_EQ(client_->post("/v1/users/login", login).code(), ZEL_ERR_CODE);
  login["imgCode"] = code;  // spent by the wrong try
  EXPECT_EQ(client_->post("/v1/users/login", login).code(), ZEL_ERR_CODE);
  // A new image and ID are needed; the old code was spent by the wrong try.
  img = client_->post("/v1/users/imgCode", json::object());
  login["imgCodeID"] = img.body["imgCodeID"];
  login["imgCode"] = read_pgm(zelp::unhex(img.body["img"].get<std::string>()).value());
  EXPECT_EQ(client_->post("/v1/users/login", login).status, 200);
  // Success clears the count.
  login.erase("imgCodeID");
  // Without any image code the login still succeeds, so the success reset the failure count.
  EXPECT_EQ(client_->post("/v1/users/login", login).status, 200);
}

// Profile fields are saved and read back. A password change ends other sessions, and unregistering
// frees the account name.
TEST_F(PlatformMore, UserInformationAndPasswordChangeAndUnregistering) {
  std::string t = user("ann", "old-pw"), t2;
  ASSERT_FALSE(t.empty());
  // A second session, used later to show that the password change ends it.
  Reply other = client_->post("/v1/users/login", json{{"account", "ann"}, {"password", pw_hex("old-pw")}});
  t2 = other.body["userToken"];
  ASSERT_EQ(client_->post("/v1/users/update", json{{"userToken", t}, {"nickname", "Ann"}, {"city", "Hangzhou"}, {"sex", 2}}).status, 200);
  ASSERT_EQ(client_->post("/v1/users/update", json{{"userToken", t}, {"mail", "ann@x.test"}}).status, 200);
  Reply info = client_->post("/v1/users/info", json{{"userToken", t}});
  EXPECT_EQ(info.body["nickname"], "Ann");
  EXPECT_EQ(info.body["city"], "Hangzhou");
  EXPECT_EQ(info.body["mail"], "ann@x.test");
  EXPECT_EQ(info.body["sex"], 2);
  ASSERT_EQ(client_->post("/v1/users/update", json{{"userToken", t}, {"newPassword", pw_hex("new-pw")}}).status, 200);
  // t2 ends on the password change, while t, which made the change, goes on working below.
  EXPECT_EQ(client_->post("/v1/users/check", json{{"userToken", t2}}).status, 401) << "other sessions end";
  EXPECT_EQ(client_->post("/v1/users/login", json{{"account", "ann"}, {"password", pw_hex("old-pw")}}).status, 401);
  EXPECT_EQ(client_->post("/v1/users/login", json{{"account", "ann"}, {"password", pw_hex("new-pw")}}).status, 200);
  // Unregistering ends t and the new password, and the name can be registered again.
  ASSERT_EQ(client_->post("/v1/users/unregister", json{{"userToken", t}}).status, 200);
  EXPECT_EQ(client_->post("/v1/users/check", json{{"userToken", t}}).status, 401);
  EXPECT_EQ(client_->post("/v1/users/login", json{{"account", "ann"}, {"password", pw_hex("new-pw")}}).status, 401);
  EXPECT_FALSE(user("ann", "again").empty()) << "the name is free again";
}

// Joining an open organisation takes effect at once and joining a review one waits; an unknown
// code gives 404 and only status codes are checked.
TEST_F(PlatformMore, OrganisationsTakeOpenJoinsAtOnceAndReviewTheOthers) {
  std::string t = user("olga", "pw");
  struct {
    const char* code;
    int http, status;
  } joins[] = {{"KORU-OPEN", 200, 1}, {"KORU-REVIEW", 200, 2}, {"NO-SUCH-ORG", 404, 0}};
  for (auto& j : joins) {
    Reply r = client_->post("/v1/orgs/join", json{{"userToken", t}, {"orgCode", j.code}});
    EXPECT_EQ(r.status, j.http) << j.code;
    if (j.http == 200) {
      EXPECT_EQ(r.body["status"], j.status) << j.code;
    }
  }
  // A user who joined nothing, seen from another account, shows both organisations with status 3.
  Reply mine = client_->post("/v1/orgs/search", json{{"userToken", t}});
  Reply theirs = client_->post("/v1/orgs/search", json{{"userToken", user("oscar", "pw")}});
  // Search lists both organisations, in whatever order, so the expected status is chosen by
  // orgCode.
  ASSERT_EQ(mine.body["orgs"].size(), 2u);
  for (std::size_t i = 0; i < 2; i++) {
    EXPECT_EQ(theirs.body["orgs"][i]["status"], 3);
    EXPECT_EQ(mine.body["orgs"][i]["status"], mine.body["orgs"][i]["orgCode"] == "KORU-OPEN" ? 1 : 2);
  }
}

// Two platforms that trust each other through their "peers" files.
class TwoPlatforms : public ::testing::Test {
 protected:
  // Both platforms live under the parent of temp_dir(), in "a" and "b", with distinct csp IDs;
  // TearDown removes that whole parent.
  void SetUp() override {
    dir_ = fs::path(temp_dir()).parent_path();
    a_ = std::make_unique<PlatformProcess>((dir_ / "a").string(), std::vector<std::string>{"--csp-id", "900000001"});
    b_ = std::make_unique<PlatformProcess>((dir_ / "b").string(), std::vector<std::string>{"--csp-id", "900000002"});
    ca_ = std::make_unique<Client>(a_->port());
    cb_ = std::make_unique<Client>(b_->port());
  }
  void TearDown() override {
    // The processes are stopped before their directories are removed.
    a_.reset();
    b_.reset();
    fs::remove_all(dir_);
  }
  // Appends a comment line and a "csp pubkey" line to who's peers file, with the key fetched from
  // the other platform. The tests call it while both processes run and expect the next request to
  // see the new entry.
  void trust(const char* who, const std::string& csp, Client& of) {
    std::ofstream out(dir_ / who / "peers", std::ios::app);
    out << "# peer platforms\n" << csp << " " << of.get("/v1/platform/pubkey").body["pubkey"].get<std::string>() << "\n";
  }
  fs::path dir_;
  std::unique_ptr<PlatformProcess> a_, b_;
  std::unique_ptr<Client> ca_, cb_;
};

// A caller's session key goes to the callee's platform in a signed block. Only a party of the
// block, on the platform it names, gets the key, and the callee keeps it afterwards.
TEST_F(TwoPlatforms, ASessionKeyCrossesInASignedBlockToTheCalleesPlatform) {
  trust("a", "900000002", *cb_);
  trust("b", "900000001", *ca_);
  Medium alice, bob, carol;
  std::string ta = ca_->auth(alice, 60, "alice", "900000001"), tb = cb_->auth(bob, 60, "bob", "900000002");
  std::string tc = cb_->auth(carol, 60, "carol", "900000002");
  json caller{{"sessionId", "x-1"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "bob"}, {"peerCspID", "900000002"}};
  Reply ra = ca_->post("/v1/blocks/session", caller, ta);
  ASSERT_EQ(ra.status, 200) << ra.body.dump();
  // The caller gets exactly one block, for B, along with its own wrapped key.
  ASSERT_EQ(ra.body["blocks"].size(), 1u);
  json block = ra.body["blocks"][0];
  EXPECT_EQ(block["cspID"], "900000002");
  Bytes ka = alice.unwrap(ra.body["wrapped"]);
  ASSERT_EQ(ka.size(), 16u);
  // The block's bytes hide the key.
  EXPECT_EQ(block["data"].get<std::string>().find(zelp::hex(ka)), std::string::npos);

  // The callee side uses the same sessionId with role 1 and names alice on A as its peer.
  json callee{{"sessionId", "x-1"}, {"businessType", 1}, {"role", 1}, {"peerAppType", 60}, {"peerAccount", "alice"}, {"peerCspID", "900000001"}};
  // Carol is not a party of the block.
  json by_carol = callee;
  // Carol is on B and trusted, but is not a party, so she gets the block error.
  by_carol["block"] = block;
  EXPECT_EQ(cb_->post("/v1/blocks/session", by_carol, tc).code(), ZEL_ERR_BLOCK);
  // A block changed in one byte does not verify.
  json forged = callee;
  forged["block"] = block;
  std::string d = block["data"];
  // Changing one hex digit keeps the text valid hex but changes one byte, so the signature check
  // fails with 403.
  d[200] = d[200] == '0' ? '1' : '0';
  forged["block"]["data"] = d;
  EXPECT_EQ(cb_->post("/v1/blocks/session", forged, tb).status, 403);
  // Taken back to its own platform it is for another one.
  EXPECT_EQ(ca_->post("/v1/blocks/session", json{{"sessionId", "x-1"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60},
                                                 {"peerAccount", "bob"}, {"peerCspID", "900000002"}, {"block", block}}, ta)
                .code(),
            ZEL_ERR_BLOCK);
  // The unchanged block, with bob's token and the callee fields, succeeds.
  callee["block"] = block;
  Reply rb = cb_->post("/v1/blocks/session", callee, tb);
  ASSERT_EQ(rb.status, 200) << rb.body.dump();
  EXPECT_EQ(bob.unwrap(rb.body["wrapped"]), ka);
  // Later calls without the block find the same key.
  callee.erase("block");
  // The key stays stored on B, so bob finds it without the block.
  EXPECT_EQ(bob.unwrap(cb_->post("/v1/keys/session", callee, tb).body["wrapped"]), ka);
}

// Making a block needs A to trust B, and accepting it needs B to trust A under A's own csp ID.
TEST_F(TwoPlatforms, BlocksNeedTrustOnBothSides) {
  Medium alice, bob;
  std::string ta = ca_->auth(alice, 60, "alice", "900000001"), tb = cb_->auth(bob, 60, "bob", "900000002");
  json caller{{"sessionId", "x-2"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "bob"}, {"peerCspID", "900000002"}};
  // A does not know B yet: no block can be made for it.
  EXPECT_EQ(ca_->post("/v1/blocks/session", caller, ta).code(), ZEL_ERR_BLOCK);
  // Once A trusts B, the same request now yields a block.
  trust("a", "900000002", *cb_);
  Reply ra = ca_->post("/v1/blocks/session", caller, ta);
  ASSERT_EQ(ra.status, 200);
  // B does not trust A: the block is refused.
  json callee{{"sessionId", "x-2"}, {"businessType", 1}, {"role", 1}, {"peerAppType", 60}, {"peerAccount", "alice"},
              {"peerCspID", "900000001"}, {"block", ra.body["blocks"][0]}};
  // B has no entry for A yet, so the block is refused with 403 and the block code.
  Reply rb = cb_->post("/v1/blocks/session", callee, tb);
  EXPECT_EQ(rb.status, 403);
  EXPECT_EQ(rb.code(), ZEL_ERR_BLOCK);
  // Trust under another platform's name does not help either.
  trust("b", "900000003", *ca_);
  // B now holds A's key but under the ID 900000003, which does not match the block's sender, so
  // the block is still refused.
  EXPECT_EQ(cb_->post("/v1/blocks/session", callee, tb).status, 403);
}

// A group key made on A reaches a member on B through a block. Afterwards B serves it directly,
// and only to members.
TEST_F(TwoPlatforms, AGroupKeyReachesMembersOnTheOtherPlatform) {
  trust("a", "900000002", *cb_);
  trust("b", "900000001", *ca_);
  Medium alice, bob, carol;
  std::string ta = ca_->auth(alice, 60, "alice", "900000001"), tb = cb_->auth(bob, 60, "bob", "900000002");
  std::string tc = cb_->auth(carol, 60, "carol", "900000002");
  // Bob is on B and dave on A, so only one other platform needs a block.
  json members = json::array({{{"appType", 60}, {"appAccount", "bob"}, {"cspID", "900000002"}},
                              {{"appType", 60}, {"appAccount", "dave"}, {"cspID", "900000001"}}});
  Reply g = ca_->post("/v1/blocks/groupCreate", json{{"keyLen", 16}, {"members", members}, {"wantBlocks", true}}, ta);
  ASSERT_EQ(g.status, 200) << g.body.dump();
  ASSERT_EQ(g.body["blocks"].size(), 1u) << "one block per other platform";
  Bytes key = alice.unwrap(g.body["wrapped"]);
  json ref{{"groupID", g.body["groupID"]}, {"block", g.body["blocks"][0]}};
  // Carol is on B but not in the member list, so she is refused.
  EXPECT_EQ(cb_->post("/v1/blocks/groupKey", ref, tc).status, 403) << "carol is no member";
  Reply rb = cb_->post("/v1/blocks/groupKey", ref, tb);
  ASSERT_EQ(rb.status, 200) << rb.body.dump();
  EXPECT_EQ(bob.unwrap(rb.body["wrapped"]), key);
  ref.erase("block");
  // After the block, B keeps the group: bob gets the key without it, and carol finds no group.
  EXPECT_EQ(bob.unwrap(cb_->post("/v1/groups/key", ref, tb).body["wrapped"]), key);
  EXPECT_EQ(cb_->post("/v1/groups/key", ref, tc).status, 404);
  // The same block under another group id is refused.
  json wrong{{"groupID", "00"}, {"block", g.body["blocks"][0]}};
  // The block is bound to its group ID, so the same block under "00" is refused.
  EXPECT_EQ(cb_->post("/v1/blocks/groupKey", wrong, tb).code(), ZEL_ERR_BLOCK);
}

// Blocks made here with platform A's own key, as a faulty or hostile peer
// could make them: well signed, but asking for what a block may not do.
class HostilePeer : public TwoPlatforms {
 protected:
  // Builds a block by hand and signs it with A's key, read from A's own directory. The payload,
  // with an expiry 600 seconds ahead, is SM2-wrapped to B's public key. The layout is the 4 magic
  // bytes, two 32-byte NUL-padded IDs (A's first, then B's), a 4-byte length, the cipher text,
  // then A's signature over everything before it.
  json block(const json& payload) {
    zelp::PlatformKey ka = zelp::load_or_create_key((dir_ / "a" / "platform.key").string());
    Bytes pb = zelp::unhex(cb_->get("/v1/platform/pubkey").body["pubkey"].get<std::string>()).value();
    json p = payload;
    p["expires"] = static_cast<std::int64_t>(time(nullptr)) + 600;
    std::string text = p.dump();
    Bytes cipher = zelp::sm2_wrap(pb, Bytes(text.begin(), text.end()));
    Bytes b{'Z', 'K', 'B', '1'};
    for (std::string id : {"900000001", "900000002"}) {
      id.resize(32, '\0');
      b.insert(b.end(), id.begin(), id.end());
    }
    // Shifts 24, 16, 8 and 0 write the length big-endian; a 300-byte cipher text gives 00 00 01
    // 2C.
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(cipher.size() >> sh));
    b.insert(b.end(), cipher.begin(), cipher.end());
    Bytes sig = zelp::sm2_sign(ka.priv, ka.pub, b);
    b.insert(b.end(), sig.begin(), sig.end());
    return {{"cspID", "900000001"}, {"data", zelp::hex(b)}};
  }
};

// Blocks signed by a trusted peer are refused when they would create sessions between B's own
// users, reuse a key tag of B, or reach or claim groups on B. No refused block may return a key or
// change B's state.
TEST_F(HostilePeer, ABlockCannotReachKeysOrGroupsOfThisPlatform) {
  trust("b", "900000001", *ca_);
  Medium bob, carol;
  std::string tb = cb_->auth(bob, 60, "bob", "900000002"), tc = cb_->auth(carol, 60, "carol", "900000002");
  // Carol's group on B, and a session key of hers with Dan on B.
  Reply g = cb_->post("/v1/groups/createAndApply", json{{"keyLen", 16}, {"members", json::array({{{"appType", 60}, {"appAccount", "dan"}}})}}, tc);
  // Carol's group with dan and her session key with dan exist before any block arrives, so the
  // cases can try to reach them.
  ASSERT_EQ(g.status, 200);
  std::string gid = g.body["groupID"];
  json cs{{"sessionId", "c-1"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "dan"}};
  Reply ck = cb_->post("/v1/keys/session", cs, tc);
  ASSERT_EQ(ck.status, 200);

  // A sound block works, so the refusals below are about what they ask.
  json ok_session{{"type", "session"}, {"sessionId", "h-1"}, {"business", 1}, {"partyA", "60|alice|900000001"},
                  {"partyB", "60|bob|900000002"}, {"keyTag", "11111111111111111111111111111111"},
                  {"key", std::string(32, 'A')}};
  // bob accepts the sound block as callee of a session with alice on A.
  json callee{{"sessionId", "h-1"}, {"businessType", 1}, {"role", 1}, {"peerAppType", 60}, {"peerAccount", "alice"},
              {"peerCspID", "900000001"}, {"block", block(ok_session)}};
  Reply fine = cb_->post("/v1/blocks/session", callee, tb);
  ASSERT_EQ(fine.status, 200) << fine.body.dump();
  // The 32 'A' hex digits are the 16 key bytes, so bob must unwrap exactly those.
  EXPECT_EQ(zelp::hex(bob.unwrap(fine.body["wrapped"])), std::string(32, 'A'));

  // Each case is a payload for block(), the path it is sent to, and the request fields that go
  // with it.
  struct Case {
    const char* what;
    json payload;
    const char* path;
    json request;
  } cases[] = {
      {"a session between two parties of B",
       {{"type", "session"}, {"sessionId", "h-2"}, {"business", 1}, {"partyA", "60|bob|900000002"},
        {"partyB", "60|carol|900000002"}, {"keyTag", "22222222222222222222222222222222"}, {"key", std::string(32, 'B')}},
       "/v1/blocks/session",
       {{"sessionId", "h-2"}, {"businessType", 1}, {"role", 0}, {"peerAppType", 60}, {"peerAccount", "carol"}}},
      {"the tag of Carol's session key with other bytes",
       {{"type", "session"}, {"sessionId", "h-3"}, {"business", 1}, {"partyA", "60|alice|900000001"},
        {"partyB", "60|bob|900000002"}, {"keyTag", ck.body["keyTag"]}, {"key", std::string(32, 'C')}},
       "/v1/blocks/session",
       {{"sessionId", "h-3"}, {"businessType", 1}, {"role", 1}, {"peerAppType", 60}, {"peerAccount", "alice"}, {"peerCspID", "900000001"}}},
      {"Carol's group with Bob added",
       {{"type", "group"}, {"groupID", gid}, {"owner", "60|alice|900000001"}, {"keyTag", "33333333333333333333333333333333"},
        {"key", std::string(32, 'D')}, {"members", json::array({{{"appType", 60}, {"appAccount", "bob"}, {"cspID", "900000002"}}})}},
       "/v1/blocks/groupKey", {{"groupID", gid}}},
      {"a group owned on B",
       {{"type", "group"}, {"groupID", "44444444444444444444444444444444"}, {"owner", "60|carol|900000002"},
        {"keyTag", "55555555555555555555555555555555"}, {"key", std::string(32, 'E')},
        {"members", json::array({{{"appType", 60}, {"appAccount", "bob"}, {"cspID", "900000002"}}})}},
       "/v1/blocks/groupKey", {{"groupID", "44444444444444444444444444444444"}}},
  };
  // Each case gets a fresh, well-signed block, and bob is the caller in every one.
  for (auto& c : cases) {
    json req = c.request;
    req["block"] = block(c.payload);
    Reply r = cb_->post(c.path, req, tb);
    EXPECT_EQ(r.code(), ZEL_ERR_BLOCK) << c.what << ": " << r.body.dump();
    EXPECT_FALSE(r.body.contains("wrapped")) << c.what;
  }
  // Carol's group and key are as they were.
  EXPECT_EQ(cb_->post("/v1/groups/members", json{{"groupID", gid}}, tc).body["members"].size(), 1u);
  // Bob was not added to Carol's group by the refused block, so he still finds no key there.
  EXPECT_EQ(cb_->post("/v1/groups/key", json{{"groupID", gid}}, tb).status, 404);
  // Carol's session key is unchanged: it unwraps to the same bytes as before the blocks.
  EXPECT_EQ(carol.unwrap(cb_->post("/v1/keys/session", cs, tc).body["wrapped"]), carol.unwrap(ck.body["wrapped"]));
}

}  // namespace
