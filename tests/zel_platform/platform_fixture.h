// Starts zel-platform on a free loopback port with a fresh state directory
// and gives a client plus helpers that act as a medium would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "crypto.h"
#include "skfcrypto/sm2.h"

namespace zeltest {

using nlohmann::json;
using zelp::Bytes;

// Runs the platform binary as a child process, reads its first stdout line to learn the port, and
// stops it with SIGTERM when asked or when destroyed.
class PlatformProcess {
 public:
  explicit PlatformProcess(const std::string& state, std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe's write end so the parent can read the startup line.
      dup2(fds[1], 1);
      close(fds[0]);
      // Port 0 lets the platform pick any free port, which it then reports on stdout.
      std::vector<std::string> args{ZEL_PLATFORM_BIN, "--port", "0", "--state", state, "--pbkdf2-iterations", "1000"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // If execv fails the child exits at once; the parent then reads end of file, gets an empty
      // line and throws.
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) throw std::runtime_error("platform did not start: " + line);
    port_ = std::stoi(line.substr(colon + 1));
  }
  ~PlatformProcess() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
      // Clearing pid_ makes a second stop, including the destructor's, do nothing.
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  // waitpid with WNOHANG returns 0 only while the child is still running.
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A medium as the platform sees it: an SM2 signing key and an SM2
// encryption key.
struct Medium {
  std::uint8_t sign_priv[32], enc_priv[32];
  Bytes sign_pub = Bytes(64), enc_pub = Bytes(64);
  Medium() {
    make(sign_priv, sign_pub);
    make(enc_priv, enc_pub);
  }
  // Draws 32 random bytes until a value is already below the curve order (one reduction leaves it
  // unchanged) and yields a public key, then writes the private key to d and the public key to
  // pub.
  static void make(std::uint8_t* d, Bytes& pub) {
    for (;;) {
      Bytes r = zelp::random(32);
      std::uint8_t red[32];
      skfcrypto::sm2::reduce_once_mod_n(r.data(), red);
      if (std::memcmp(red, r.data(), 32) != 0) continue;
      std::memcpy(d, r.data(), 32);
      if (skfcrypto::sm2::derive_public(d, pub.data())) return;
    }
  }
  Bytes sign(const Bytes& msg) const {
    // The literal has 17 bytes with its terminator; only the 16 characters are passed as the
    // signer id.
    static const std::uint8_t id[] = "1234567812345678";
    std::uint8_t e[32];
    skfcrypto::sm2::compute_e(id, 16, sign_pub.data(), msg.data(), msg.size(), e);
    Bytes sig(64);
    skfcrypto::sm2::sign_digest_random(e, sign_priv, sig.data());
    return sig;
  }
  // Returns an empty vector on bad hex or a failed unwrap, which the tests read as "not wrapped to
  // this medium".
  Bytes unwrap(const std::string& hexed) const {
    std::array<std::uint8_t, 32> d;
    std::memcpy(d.data(), enc_priv, 32);
    auto w = zelp::unhex(hexed);
    auto k = zelp::sm2_unwrap(d, w.value_or(Bytes()));
    return k.value_or(Bytes());
  }
};

struct Reply {
  int status = 0;
  json body;
  // Gives 0xFFFFFFFF when the body is not an object or has no code field, so such a reply fails
  // any comparison with a real error code.
  unsigned code() const { return body.is_object() && body.contains("code") ? body["code"].get<unsigned>() : 0xFFFFFFFFu; }
};

class Client {
 public:
  explicit Client(int port) : http_("127.0.0.1", port) {}
  // With no response (e.g. the connection failed) the reply keeps status 0 and a null body; a body
  // that is not JSON becomes a discarded value instead of throwing.
  Reply post(const std::string& path, const std::string& body, const std::string& token = "") {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto r = http_.Post(path.c_str(), h, body, "application/json");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }
  Reply post(const std::string& path, const json& body, const std::string& token = "") {
    return post(path, body.dump(), token);
  }
  Reply get(const std::string& path) {
    auto r = http_.Get(path.c_str());
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }
  // Challenge, signature, token.
  std::string auth(const Medium& m, int app_type, const std::string& account, const std::string& csp = "900000001") {
    Reply c = post("/v1/auth/challenge", json{{"appType", app_type}, {"appAccount", account}, {"cspID", csp}});
    if (c.status != 200) return {};
    Bytes ch = zelp::unhex(c.body["challenge"].get<std::string>()).value();
    Reply r = post("/v1/auth/response", json{{"challengeId", c.body["challengeId"]},
                                              {"spmID", "spm-" + account},
                                              {"signPub", zelp::hex(m.sign_pub)},
                                              {"encPub", zelp::hex(m.enc_pub)},
                                              {"signature", zelp::hex(m.sign(ch))}});
    return r.status == 200 ? r.body["token"].get<std::string>() : std::string();
  }

 private:
  httplib::Client http_;
};

// mkdtemp creates a unique directory; the returned state path inside it is not created here.
inline std::string temp_dir() {
  char t[] = "/tmp/zel_platform_test.XXXXXX";
  if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
  return std::string(t) + "/state";
}

// One platform process with its own state directory, and a client of it.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = temp_dir();
    server_ = std::make_unique<PlatformProcess>(state_);
    client_ = std::make_unique<Client>(server_->port());
  }
  // The server is stopped before its directory is removed.
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(std::filesystem::path(state_).parent_path());
  }
  std::string state_;
  std::unique_ptr<PlatformProcess> server_;
  std::unique_ptr<Client> client_;
};

}  // namespace zeltest
