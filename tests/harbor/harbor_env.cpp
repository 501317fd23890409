/*
 * Sets up the process's test environment: a private mount namespace whose /dev is a fresh tmpfs,
 * scratch directories under /tmp that are deleted at exit, and key images built by shelling out
 * through run and bind-mounted onto nodes in /dev. make_key creates its node under whatever /dev
 * the process sees, which after enter_private_dev is the private tmpfs. start_dir is fixed by its
 * first call, which enter_private_dev and enter_scratch_dir both make before any chdir.
 */
#include "harbor_env.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace harbor_test {
namespace {

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string initial_cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// Scratch directories are removed when the test process ends.
std::vector<std::string>& scratch_dirs() {
  // Function-local static, so the list exists before the first temporary directory is registered.
  static std::vector<std::string> dirs;
  return dirs;
}

void remove_scratch_dirs() {
  for (const std::string& d : scratch_dirs()) run("rm -rf '" + d + "'");
}

std::string make_temp_dir(const char* prefix) {
  std::string templ = std::string("/tmp/") + prefix + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  // The first registered directory installs the exit handler, so it is registered exactly once.
  if (scratch_dirs().empty()) std::atexit(remove_scratch_dirs);
  scratch_dirs().push_back(buf.data());
  return buf.data();
}

}  // namespace

const std::string& start_dir() {
  static const std::string dir = initial_cwd();
  return dir;
}

bool enter_private_dev(std::string& why) {
  start_dir();
  // A new mount namespace keeps every mount below out of the host's view.
  if (unshare(CLONE_NEWNS) != 0) return why = failure("unshare"), false;
  // Without making / recursively private, mounts made here could still propagate back to the
  // parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return why = failure("make / private"), false;
  std::string staging = make_temp_dir("harbor-dev");
  if (staging.empty()) return why = failure("mkdtemp"), false;
  if (mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
    why = failure("mount tmpfs");
    rmdir(staging.c_str());
    return false;
  }
  for (const char* node : {"null", "zero", "full", "random", "urandom"}) {
    std::string src = std::string("/dev/") + node, dst = staging + "/" + node;
    // A bind mount needs an existing target file, so an empty one is created; failures of these
    // binds are ignored.
    int fd = open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr);
  }
  std::string shm = staging + "/shm";
  mkdir(shm.c_str(), 01777);
  mount("/dev/shm", shm.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  symlink("/proc/self/fd", (staging + "/fd").c_str());
  // MS_MOVE puts the prepared tree over /dev in one step, so /dev is never seen half built; the
  // staging directory is then an empty mount point, removed below.
  if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
    why = failure("move onto /dev");
    umount2(staging.c_str(), MNT_DETACH);
    rmdir(staging.c_str());
    return false;
  }
  rmdir(staging.c_str());
  return true;
}

int run(const std::string& command, std::string* output) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  // Both a popen failure and a command killed by a signal give -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_key(const KeySpec& spec, std::string& why) {
  std::string dir = make_temp_dir("harbor-key");
  if (dir.empty()) return why = failure("mkdtemp"), "";
  std::string image = dir + "/key.img";
  std::string cmd = std::string(HARBOR_USBKEY_SIM) + " create " + image +
                    " --unit other:2048 --unit secure:" + std::to_string(spec.secure_sectors) +
                    " --pin " + spec.pin + " >/dev/null";
  if (run(cmd) != 0) return why = "usbkey-sim create failed", "";
  if (spec.format) {
    std::string fat = dir + "/secure.fat";
    // 2048 sectors per megabyte, so the default 65536 gives 32; division truncates, so 3000
    // sectors gives 1.
    unsigned mb = spec.secure_sectors / 2048;
    if (run(std::string(HARBOR_FATTOOL) + " mkfs " + fat + " --size-mb " + std::to_string(mb) + " >/dev/null") != 0)
      return why = "fattool mkfs failed", "";
    if (run(std::string(HARBOR_USBKEY_SIM) + " import " + image + " 1 " + fat + " >/dev/null") != 0)
      return why = "usbkey-sim import failed", "";
    // The formatted volume lives on only inside the key image.
    unlink(fat.c_str());
  }
  std::string node = "/dev/" + spec.name;
  int fd = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return why = failure("create node"), "";
  close(fd);
  // The bind makes /dev/<name> read and write the image file itself.
  if (mount(image.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return why = failure("bind image"), "";
  return image;
}

bool export_secure_unit(const std::string& image, const std::string& out) {
  return run(std::string(HARBOR_USBKEY_SIM) + " export " + image + " 1 " + out + " >/dev/null") == 0;
}

std::string enter_scratch_dir() {
  start_dir();
  std::string dir = make_temp_dir("harbor-work");
  // On a failed chdir the directory stays registered and is still removed at exit.
  if (!dir.empty() && chdir(dir.c_str()) != 0) return "";
  return dir;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace harbor_test
