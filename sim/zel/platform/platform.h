// The platform's calls, apart from the HTTP server that carries them: one
// request in (method, path, Authorization header, body), one answer out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "store.h"

namespace zelp {

struct Options {
  std::string host = "127.0.0.1";
  int port = 18000;
  std::string state = "zel-platform-state";
  std::string csp_id = "900000001";
  long token_seconds = 7200;
  unsigned pbkdf2_iterations = 20000;
};

struct Answer {
  int status = 500;
  std::string body;  // a JSON object with "code"
};

class Platform {
 public:
  Platform(const Options& o, Db& db, PlatformKey key);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Safe to call from several threads at once.
  Answer handle(const std::string& method, const std::string& path, const std::string& authorization,
                const std::string& body);

  // Every (method, path) the platform answers.
  static const std::vector<std::pair<std::string, std::string>>& calls();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelp
