/*
 * Runs the sdcard_sim executable for a test and tears it down again. The constructor picks a
 * temporary directory, mount point, state and log paths and the fs name. start() then forks and
 * execs the simulator with arguments() and waits for its FUSE mount to appear. stop() ends it with
 * SIGTERM, falling back to SIGKILL, and detaches any mount left behind. While the file system is
 * mounted, stats(), reset_stats() and control() talk to the simulator through its counter and
 * control files.
 */
#include "sdcard_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef SDCARD_SIM_EXE
#error "SDCARD_SIM_EXE must name the sdcard_sim executable"
#endif

namespace sdsim {
namespace {

// Returns the whole file, or an empty string when it cannot be opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

// Whether `dir` is a mount point of a fuse.vfat file system right now.
bool mounted(const std::string& dir) {
  // A mountinfo line starts with mount id, parent id, device, root and mount point; the file
  // system type follows the " - " separator. The simulator mounts with subtype vfat, so its type
  // shows as fuse.vfat.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, root, mnt;
    f >> id >> parent >> devno >> root >> mnt;
    if (mnt != dir) continue;
    if (line.find(" - fuse.vfat ") != std::string::npos) return true;
  }
  return false;
}

bool contains_fat(const std::string& s) {
  std::string low;
  for (char c : s) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return low.find("fat") != std::string::npos || low.find("msdos") != std::string::npos;
}

}  // namespace

SdCardFixture::SdCardFixture(SimOptions options) : options_(std::move(options)) {
  // The library finds cards by looking for "fat" in mount lines, so the
  // temporary path must not contain it by chance.
  for (int attempt = 0; attempt < 100 && temp_dir_.empty(); ++attempt) {
    char tmpl[] = "/tmp/sdcard.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    // mkdtemp fills in the Xs; a name that happens to contain fat is removed and another is tried,
    // up to 100 times.
    if (contains_fat(tmpl)) {
      ::rmdir(tmpl);
      continue;
    }
    temp_dir_ = tmpl;
  }
  if (temp_dir_.empty()) throw std::runtime_error("no usable temporary directory");
  mount_point_ = temp_dir_ + "/mnt";
  ::mkdir(mount_point_.c_str(), 0755);
  // A caller-given state directory outside temp_dir_ survives the fixture, because only temp_dir_
  // is removed.
  state_dir_ = options_.state_dir.empty() ? temp_dir_ + "/state" : options_.state_dir;
  log_path_ = temp_dir_ + "/controller.log";
  // Order of preference: the explicit option, then the image's path inside the mount in raw mode,
  // else a device-like name made unique by the temporary directory's suffix.
  if (!options_.fsname.empty()) fsname_ = options_.fsname;
  else if (!options_.raw_image.empty()) fsname_ = mount_point_ + "/" + options_.raw_name;
  else fsname_ = "/dev/sdsim-" + temp_dir_.substr(temp_dir_.rfind('/') + 1);
  // The destructor does not run when the constructor throws, so the temporary directory is removed
  // here.
  try {
    start();
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    throw;
  }
}

SdCardFixture::~SdCardFixture() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
}

std::string SdCardFixture::command_file() const { return mount_point_ + "/MERIDIAN.CRD"; }

std::string SdCardFixture::raw_device() const { return mount_point_ + "/" + options_.raw_name; }

std::vector<std::string> SdCardFixture::arguments() const {
  // -f keeps the simulator in the foreground, so pid_ stays the process that holds the mount.
  std::vector<std::string> a = {SDCARD_SIM_EXE, mount_point_, "-f",
                                "--variant", options_.variant, "--interface", options_.interface,
                                "--bound", std::to_string(options_.bound),
                                "--ha-blocks", std::to_string(options_.ha_blocks),
                                "--busy", std::to_string(options_.busy),
                                "--state", state_dir_, "--log", log_path_, "--fsname", fsname_,
                                "--applet", options_.applet};
  if (options_.inactive) a.push_back("--inactive");
  for (const auto& f : options_.faults) {
    a.push_back("--fault");
    a.push_back(f);
  }
  if (!options_.raw_image.empty()) {
    a.push_back("--raw");
    a.push_back(options_.raw_image);
    a.push_back("--raw-name");
    a.push_back(options_.raw_name);
  }
  a.insert(a.end(), options_.extra_args.begin(), options_.extra_args.end());
  return a;
}

void SdCardFixture::start() {
  const std::vector<std::string> args = arguments();
  const std::string out_path = temp_dir_ + "/sim.out";
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Follow the test process: if it dies, the simulator goes too and the
    // private mount namespace disappears with both.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test process died before prctl took effect, the child has already been reparented and
    // leaves at once.
    if (::getppid() != parent) ::_exit(127);
    // The simulator's stdout and stderr go to sim.out, so that failures can quote them.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms until the mount appears; a child that exits first, or the 20-second deadline,
  // throws with sim.out attached.
  while (!mounted(mount_point_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so stop() must not wait on it again.
      pid_ = -1;
      throw std::runtime_error("sdcard_sim exited before mounting:\n" + read_file(out_path));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("sdcard_sim did not mount within 20 s:\n" + read_file(out_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SdCardFixture::stop() {
  if (pid_ <= 0) return;
  // The simulator unmounts itself on SIGTERM.
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool gone = false;
  // Waits up to 500 × 10 ms = 5 s for a clean exit before SIGKILL.
  for (int i = 0; i < 500 && !gone; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // The exit code on a normal exit, else 128 plus the signal: a simulator ended by SIGKILL gives
  // 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (exit_status_ != 0) {
    std::fprintf(stderr, "sdcard_sim on %s ended with status %d:\n%s\n", mount_point_.c_str(), exit_status_,
                 read_file(temp_dir_ + "/sim.out").c_str());
  }
  // A mount left behind by a killed simulator is detached lazily, with up to 10 tries.
  for (int i = 0; i < 10 && mounted(mount_point_); ++i) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

void SdCardFixture::restart() {
  stop();
  start();
}

std::map<std::string, std::uint64_t> SdCardFixture::stats() const {
  std::map<std::string, std::uint64_t> out;
  // Parses whitespace-separated name and number pairs, stopping at the first pair that does not
  // parse.
  std::istringstream in(read_file(mount_point_ + "/.sdsim-stats"));
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) out[key] = value;
  return out;
}

void SdCardFixture::reset_stats() {
  // The simulator resets its counters on any write to this file, whatever the text.
  std::ofstream out(mount_point_ + "/.sdsim-stats");
  out << "reset\n";
}

void SdCardFixture::control(const std::string& line) {
  const std::string path = mount_point_ + "/.sdsim-ctl";
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const std::string text = line + "\n";
  // The simulator refuses a bad line by failing the write and then serves the reason when the
  // control file is read.
  const ssize_t w = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (w != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("control '" + line + "' refused: " + read_file(path));
}

std::string SdCardFixture::log_text() const { return read_file(log_path_); }

}  // namespace sdsim
