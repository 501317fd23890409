// Test environment of libHarbor: a private /dev holding simulated USB keys,
// a working directory of each test's own, and helpers around the stand-ins.
#pragma once

#include <string>
#include <vector>

namespace harbor_test {

// Gives the process its own mount namespace with a tmpfs over /dev. Must run
// before any thread starts; false with a reason when impossible.
bool enter_private_dev(std::string& why);

struct KeySpec {
  std::string name = "sdh";          // node name under /dev
  std::string pin = "583906";        // secure-disk PIN the key accepts
  unsigned secure_sectors = 65536;   // size of the secure unit
  bool format = true;                // partitioned FAT volume on the secure unit
};

// Creates a key image under a fresh scratch directory and shows it as
// /dev/<name>. Returns the image path ("" on failure, with a reason).
std::string make_key(const KeySpec& spec, std::string& why);
// Copies the secure unit of an image into `out`.
bool export_secure_unit(const std::string& image, const std::string& out);

// A fresh scratch directory; the process changes into it (settings files
// are looked up there).
std::string enter_scratch_dir();
// The directory the process started in (holds "log/elog_file.log").
const std::string& start_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// Runs a shell command, returns its exit status and standard output.
int run(const std::string& command, std::string* output = nullptr);

}  // namespace harbor_test
