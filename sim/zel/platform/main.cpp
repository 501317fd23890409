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
#include "platform.h"
#include "store.h"
#include "zel_codes.h"

using nlohmann::json;

namespace zelp {
namespace {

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
    for (const auto& [method, path] : Platform::calls()) {
      auto serve = [&p](const httplib::Request& req, httplib::Response& res) {
        Answer a = p.handle(req.method, req.path, req.get_header_value("Authorization"), req.body);
        res.status = a.status;
        res.set_content(a.body, "application/json");
      };
      if (method == "GET")
        srv.Get(path, serve);
      else
        srv.Post(path, serve);
    }
    srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        json e{{"code", res.status == 404 ? ZEL_ERR_NOT_FOUND : ZEL_ERR_BAD_REQUEST}, {"message", "no such call"}};
        res.set_content(e.dump(), "application/json");
      }
    });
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
