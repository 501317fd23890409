// Helpers shared by the libCitadel tests that go through the SKF interface.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "citadel_skf.h"

namespace citadel_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh working directory for the process: the settings file and the
// "log" directory are looked up there.
inline std::string enter_scratch_dir() {
  char tmpl[] = "/tmp/citadel-work.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chdir(tmpl) != 0) std::abort();
  return tmpl;
}

inline std::string log_text() { return read_file("log/elog_file.log"); }

inline bool vendor_loaded() {
  void* h = dlopen("libSKF_sd_x86_64.so", RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

inline std::vector<BYTE> image_sectors(const std::string& image, unsigned lba, unsigned count) {
  std::vector<BYTE> out(count * 512u);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba) * 512);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

}  // namespace citadel_test
