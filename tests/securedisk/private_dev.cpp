/*
 * Moves the process into a mount namespace of its own and makes / private recursively. It then
 * builds a tmpfs holding bind mounts of null, zero, full, random and urandom, a bound shm and an
 * fd symlink, and moves that tmpfs onto /dev. g_mounted records success, so leave_private_dev
 * detaches /dev only after a successful enter.
 */
#include "private_dev.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vaultdisk_test {
namespace {

bool g_mounted = false;

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool enter_private_dev(std::string& why) {
  // Our own namespace whatever the caller did, so the real /dev is never touched.
  if (unshare(CLONE_NEWNS) != 0) return why = failure("unshare"), false;
  // Recursive private propagation keeps the mounts below from showing up in the parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return why = failure("make / private"), false;
  char staging[] = "/tmp/vaultdisk-dev.XXXXXX";
  if (mkdtemp(staging) == nullptr) return why = failure("mkdtemp"), false;
  if (mount("tmpfs", staging, "tmpfs", MS_NOSUID, "mode=0755") != 0) {
    why = failure("mount tmpfs");
    rmdir(staging);
    return false;
  }
  for (const char* node : {"null", "zero", "full", "random", "urandom"}) {
    std::string src = std::string("/dev/") + node, dst = std::string(staging) + "/" + node;
    // A bind mount needs an existing target, so an empty file is created first. Failures of these
    // extra binds are not checked.
    int fd = open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr);
  }
  std::string shm = std::string(staging) + "/shm";
  mkdir(shm.c_str(), 01777);
  mount("/dev/shm", shm.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  symlink("/proc/self/fd", (std::string(staging) + "/fd").c_str());
  if (mount(staging, "/dev", nullptr, MS_MOVE, nullptr) != 0) {
    why = failure("move onto /dev");
    umount2(staging, MNT_DETACH);
    rmdir(staging);
    return false;
  }
  // The move takes the tmpfs off the staging directory, leaving an empty directory that rmdir can
  // remove.
  rmdir(staging);
  g_mounted = true;
  return true;
}

void leave_private_dev() {
  if (g_mounted) umount2("/dev", MNT_DETACH);
  g_mounted = false;
}

}  // namespace vaultdisk_test
