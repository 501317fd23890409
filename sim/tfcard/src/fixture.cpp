/*
 * Starts the tfcard_sim executable as a child process mounted on a fresh temporary directory,
 * waits until the mount shows up as a fuse.vfat entry in /proc/self/mountinfo, and then talks to
 * it only through files: the stats file, the control file and the card log.
 * enter_private_namespace gives the caller its own mount namespace with /etc overlaid by a
 * tmpfs-backed writable layer, so write_mtab's rewrite of /etc/mtab lands in that layer and not in
 * the real /etc. stop sends SIGTERM, escalates to SIGKILL and detaches any mount left behind; the
 * destructor calls it before deleting the temporary directory.
 */
#include "tfcard_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TFCARD_SIM_EXE
#error "TFCARD_SIM_EXE must name the tfcard_sim executable"
#endif

namespace tfsim {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

// Mount-table fields escape blanks, tabs and backslashes as octal.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Field five of a mountinfo line is the mount point; the type after the " - " separator must be
// fuse.vfat, which main.cpp produces with subtype=vfat.
bool mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, root, mnt;
    f >> id >> parent >> devno >> root >> mnt;
    if (unescape(mnt) == dir && line.find(" - fuse.vfat ") != std::string::npos) return true;
  }
  return false;
}

// Escapes only blanks and tabs, for the fsname and directory fields of mtab lines.
std::string escape_blanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') out += "\\040";
    else if (c == '\t') out += "\\011";
    else out += c;
  }
  return out;
}

}  // namespace

bool enter_private_namespace(std::string& why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // Recursive private propagation keeps the mounts below from reaching the parent namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  char tmpl[] = "/tmp/tfetc.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  const std::string base = tmpl;
  // The overlay's upper and work directories must be on one file system, so both are made inside
  // this tmpfs.
  if (::mount("tfetc", base.c_str(), "tmpfs", 0, "size=4m") != 0) {
    why = std::string("tmpfs: ") + std::strerror(errno);
    return false;
  }
  ::mkdir((base + "/u").c_str(), 0755);
  ::mkdir((base + "/w").c_str(), 0755);
  const std::string opts = "lowerdir=/etc,upperdir=" + base + "/u,workdir=" + base + "/w";
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) {
    why = std::string("overlay on /etc: ") + std::strerror(errno);
    return false;
  }
  // Starts the private mtab with only the /proc line.
  write_mtab({});
  return true;
}

void write_mtab(const std::vector<MountEntry>& entries) {
  std::ostringstream o;
  o << "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
  for (const auto& e : entries)
    o << escape_blanks(e.fsname) << ' ' << escape_blanks(e.dir) << ' ' << e.type << " rw,relatime 0 0\n";
  ::unlink("/etc/mtab");
  std::ofstream out("/etc/mtab", std::ios::trunc);
  out << o.str();
}

TfCardFixture::TfCardFixture(CardOptions options, bool list_in_mtab) : options_(std::move(options)) {
  char tmpl[] = "/tmp/tfcard.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  temp_dir_ = tmpl;
  mount_point_ = temp_dir_ + "/" + options_.dir_name;
  ::mkdir(mount_point_.c_str(), 0755);
  image_ = options_.image.empty() ? temp_dir_ + "/hidden.img" : options_.image;
  log_path_ = temp_dir_ + "/card.log";
  // "-f" keeps the simulator in the foreground, so pid_ is the FUSE process itself and kill and
  // waitpid reach it.
  std::vector<std::string> args = {TFCARD_SIM_EXE, mount_point_, "-f", "--image", image_, "--size", options_.size,
                                   "--pin", options_.pin, "--retries", std::to_string(options_.retries),
                                   "--log", log_path_};
  if (options_.open) args.push_back("--open");
  if (!options_.interface_present) args.push_back("--no-interface");
  const std::string out_path = temp_dir_ + "/sim.out";
  // Taken before fork so the child can tell whether its parent has already died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers a parent that exited before prctl took effect, when the death signal would never
    // come.
    if (::getppid() != parent) ::_exit(127);
    // O_CLOEXEC closes only this descriptor at exec; the dup2 copies on 1 and 2 stay open, so the
    // simulator's output goes to sim.out for the error messages below.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Polls every 5 ms for up to 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!mounted(mount_point_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so stop must not signal or wait for it.
      pid_ = -1;
      throw std::runtime_error("tfcard_sim exited before mounting:\n" + read_file(out_path));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("tfcard_sim did not mount:\n" + read_file(out_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (list_in_mtab) write_mtab({mtab_entry()});
}

TfCardFixture::~TfCardFixture() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
}

void TfCardFixture::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool gone = false;
  // Waits up to 500 × 10 ms = 5 s for SIGTERM to end the process.
  for (int i = 0; i < 500 && !gone; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // A process killed without unmounting leaves its mount listed; a detached unmount is retried up
  // to ten times.
  for (int i = 0; i < 10 && mounted(mount_point_); ++i) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

std::map<std::string, std::uint64_t> TfCardFixture::stats() const {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(read_file(mount_point_ + "/.tfsim-stats"));
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) out[key] = value;
  return out;
}

std::uint64_t TfCardFixture::stat(const std::string& name) const {
  auto s = stats();
  auto it = s.find(name);
  // A counter absent from the stats file reads as 0.
  return it == s.end() ? 0 : it->second;
}

void TfCardFixture::control(const std::string& line) {
  const std::string path = mount_point_ + "/.tfsim-ctl";
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const std::string text = line + "\n";
  // main.cpp's do_write answers a refused line with -EINVAL, so the write comes up short and the
  // reason is read back from the same file.
  const ssize_t w = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (w != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("control '" + line + "' refused: " + read_file(path));
}

std::string TfCardFixture::log_text() const { return read_file(log_path_); }

}  // namespace tfsim
