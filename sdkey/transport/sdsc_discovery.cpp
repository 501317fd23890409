// Finding cards: the mount-table scan, preparing the command file on a FAT
// volume, the identify probe in file and raw-device mode, the FAT walk to the
// command file's first cluster and the scan of device nodes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>

#include "sdsc_internal.h"

using namespace kestrel;

namespace {

constexpr int kProbeAttempts = 4;
constexpr unsigned kProbeWaitUs = 20000;
constexpr int kBusyPolls = 9000;

struct PipeCloser {
  void operator()(FILE* f) const {
    if (f) pclose(f);
  }
};

// Appends a name to a multi-string held without its closing NUL.
void appendName(std::string& list, const std::string& name) {
  list += name;
  list += '\0';
}

int copyList(const std::string& list, char* out, uint32_t* length) {
  uint32_t need = uint32_t(list.size() + 1);
  if (!out || *length < need) {
    *length = need;
    return out ? SDSC_ERR_BUFFER : SDSC_OK;
  }
  std::memcpy(out, list.data(), list.size());
  out[list.size()] = '\0';
  *length = need;
  return SDSC_OK;
}

std::vector<std::string> splitList(const char* multi, size_t length) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < length && multi[i]) {
    size_t n = strnlen(multi + i, length - i);
    names.emplace_back(multi + i, n);
    i += n + 1;
  }
  return names;
}

}  // namespace

namespace kestrel {

int probeIdentify(int handle, uint64_t address, bool nameCheckAnyVariant) {
  uint8_t saved[kSector];
  uint32_t len = kSector;
  int rc = SDSCReadCommand(handle, address, 0, saved, &len);
  if (rc != SDSC_OK) return rc;
  uint8_t answer[kSector];
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    RequestHeader h = makeHeader(0x00, 0xFD, 0, SDSCGetFrameNum(), 0x00);
    rc = SDSCWriteCommand(handle, address, h.bytes, 16);
    if (rc != SDSC_OK) break;
    sleepUs(kProbeWaitUs);
    len = kSector;
    rc = SDSCReadCommand(handle, address, 1, answer, &len);
    // A controller busy with the probe answers with the busy state first:
    // keep polling as the state query does, then use the last answer.
    for (int poll = 0; rc == SDSC_OK && answer[19] == kStateBusy && poll < kBusyPolls; ++poll) {
      sleepUs(kProbeWaitUs);
      len = kSector;
      rc = SDSCReadCommand(handle, address, 1, answer, &len);
    }
    if (rc != SDSC_ERR_NO_MARKER) break;
    sleepUs(kProbeWaitUs);
  }
  if (rc == SDSC_OK) {
    uint8_t variant = answer[18] & 0x70;
    bool check = nameCheckAnyVariant ? (variant == 0x10 || variant == 0x20) : variant == 0x10;
    if (check && std::memcmp(answer + 40, kCommandFileName, 12) != 0) rc = SDSC_ERR_NO_MARKER;
  }
  if (rc == SDSC_ERR_NO_MARKER) {
    // Not a command file: leave the sector as it was found.
    SDSCWriteCommand(handle, address, saved, kSector);
  }
  return rc;
}

}  // namespace kestrel

extern "C" {

int IN_SDSCGetMountDev(char* list, uint32_t* length) {
  if (!list || !length) return SDSC_ERR_PARAM;
  // The mount command by its absolute path, so that the caller's PATH cannot
  // put another program in its place.
  const char* command = access("/bin/mount", X_OK) == 0 ? "/bin/mount" : "/usr/bin/mount";
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command, "re"));
  if (!pipe) return SDSC_ERR_GENERAL;
  std::string entries;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, pipe.get())) >= 0) {
    std::string device, mountPoint;
    if (!parseMountLine(std::string(line, size_t(n)), &device, &mountPoint)) continue;
    std::string entry = device + "," + mountPoint;
    // Whole entries only: the caller's buffer bounds the list.
    if (entries.size() + entry.size() + 2 > *length) break;
    appendName(entries, entry);
  }
  free(line);
  return copyList(entries, list, length);
}

int IN_SDSCCheckFile(const char* path) {
  if (!path) return SDSC_ERR_PARAM;
  bool created = false;
  UniqueFd fd;
  if (access(path, F_OK) == 0) {
    fd.reset(open(path, O_RDWR | O_CLOEXEC));
  } else if (errno == ENOENT) {
    fd.reset(open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    created = fd.get() >= 0;
  } else {
    return SDSC_ERR_GENERAL;
  }
  if (fd.get() < 0) return SDSC_ERR_GENERAL;
  off_t size = lseek(fd.get(), 0, SEEK_END);
  bool ok = size >= 0;
  if (ok && size < off_t(kCommandFileSize)) {
    // Fill with zeros up to the full size (a sector boundary).
    std::vector<uint8_t> zeros(size_t(kCommandFileSize - size), 0);
    ok = write(fd.get(), zeros.data(), zeros.size()) == ssize_t(zeros.size());
  }
  if (!ok) {
    fd.reset();
    // Only a file this call created is removed again; an existing one may be
    // a card's command file.
    if (created) {
      sleepUs(100000);
      remove(path);
    }
    return SDSC_ERR_GENERAL;
  }
  return SDSC_OK;
}

int SDSCFileAccess(const char* mountPoint) {
  if (!mountPoint || !*mountPoint) return SDSC_ERR_PARAM;
  std::string path = std::string(mountPoint) + "/" + kCommandFileName;
  if (path.size() >= 4096) return SDSC_ERR_PARAM;
  GlobalSemHold hold;
  int rc = IN_SDSCCheckFile(path.c_str());
  if (rc != SDSC_OK) return rc;
  int handle = -1;
  rc = SDSCWinCreateFile(path.c_str(), &handle);
  if (rc != SDSC_OK) return rc;
  UniqueFd owner(handle);
  return probeIdentify(handle, 0, true);
}

int IN_SDSCGetFileAddress(int handle, uint64_t* cmdAddress) {
  if (handle < 0 || !cmdAddress) return SDSC_ERR_PARAM;
  SectorReader reader = [handle](uint64_t lba, uint8_t* sector) {
    uint32_t len = kSector;
    return SDSCReadCommand(handle, lba * kSector, 0, sector, &len);
  };
  return findCommandFile(reader, cmdAddress);
}

int SDSCAddressAccess(const char* deviceNode, uint64_t* cmdAddress) {
  if (!deviceNode || !cmdAddress) return SDSC_ERR_PARAM;
  *cmdAddress = kBadAddress;
  GlobalSemHold hold;
  int handle = -1;
  int rc = SDSCWinCreateFile(deviceNode, &handle);
  if (rc != SDSC_OK) return rc;
  UniqueFd owner(handle);
  uint64_t address = 0;
  rc = IN_SDSCGetFileAddress(handle, &address);
  if (rc != SDSC_OK) return rc;
  rc = probeIdentify(handle, address, false);
  // Read and write failures count as failures here just as in file mode.
  if (rc != SDSC_OK) return rc;
  *cmdAddress = address;
  return SDSC_OK;
}

int IN_SDSCFiltDev(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  switch (major(st.st_rdev)) {
    case 1: case 2: case 4: case 7: case 11: case 12: return 0;
    default: return 1;
  }
}

int IN_SDSCTryAddressAccess(const char* path, char* list, uint32_t* length, int single) {
  if (!path || !list || !length) return SDSC_ERR_PARAM;
  std::string full = path;
  size_t slash = full.rfind('/');
  std::string dir = slash == std::string::npos ? "." : full.substr(0, slash);
  std::string prefix = slash == std::string::npos ? full : full.substr(slash + 1);
  if (dir.empty()) dir.assign(1, '/');
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return SDSC_ERR_GENERAL;
  std::vector<std::string> found;
  while (struct dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (single && strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    std::string candidate;
    candidate.reserve(dir.size() + name.size() + 1);
    candidate.append(dir == "/" ? std::string() : dir);
    candidate.push_back('/');
    candidate.append(name);
    // A disk and its partitions: keep the first that answered.
    bool overlaps = false;
    for (const std::string& f : found) {
      size_t shorter = std::min(f.size(), candidate.size());
      if (shorter > 1 && f.compare(0, shorter - 1, candidate, 0, shorter - 1) == 0) overlaps = true;
    }
    if (overlaps || !IN_SDSCFiltDev(candidate.c_str())) continue;
    uint64_t address = 0;
    if (SDSCAddressAccess(candidate.c_str(), &address) != SDSC_OK) continue;
    found.push_back(candidate);
    if (single || found.size() >= 8) break;
  }
  std::string out;
  for (const std::string& f : found) appendName(out, f);
  if (found.empty()) return SDSC_ERR_NO_MARKER;
  return copyList(out, list, length);
}

int SDSCEnumDevsByMountFS(char* list, uint32_t* length, uint32_t* count) {
  if (!length) return SDSC_ERR_PARAM;
  std::vector<char> mounts(kMaxListLen, '\0');
  uint32_t mountsLen = uint32_t(mounts.size());
  int rc = IN_SDSCGetMountDev(mounts.data(), &mountsLen);
  if (rc != SDSC_OK) return rc;
  std::string cards;
  uint32_t n = 0;
  for (const std::string& entry : splitList(mounts.data(), mountsLen)) {
    size_t comma = entry.find(',');
    if (comma == std::string::npos) continue;
    std::string mountPoint = entry.substr(comma + 1);
    // The probe writes into the command sector: not while another process
    // is in the middle of an exchange with that card.
    // The card is held under the same key as a connection by this name.
    std::string device, paired;
    pairWithSavedList(mountPoint, &device, &paired);
    CardHold card(device);
    if (SDSCFileAccess(mountPoint.c_str()) != SDSC_OK) continue;
    appendName(cards, mountPoint);
    ++n;
  }
  if (count) *count = n;
  return copyList(cards, list, length);
}

int SDSCListDevs(char* list, uint32_t* length, uint32_t* count) {
  SDSCInitGlobal();
  return SDSCEnumDevsByMountFS(list, length, count);
}

int SDSCEnumDevs(char* list, uint32_t* length, uint32_t* count) {
  if (!length) return SDSC_ERR_PARAM;
  SDSCInitGlobal();
  uint32_t savedLen = 0;
  SDSCGetAllDevs(nullptr, &savedLen);
  std::vector<char> saved(savedLen + 1, '\0');
  SDSCGetAllDevs(saved.data(), &savedLen);
  std::string cards;
  uint32_t n = 0;
  std::vector<char> one(kMaxListLen, '\0');
  std::vector<std::string> entries = splitList(saved.data(), savedLen);
  if (!entries.empty()) {
    for (const std::string& entry : entries) {
      size_t comma = entry.find(',');
      std::string dev = comma == std::string::npos ? entry : entry.substr(0, comma);
      std::string mnt = comma == std::string::npos ? entry : entry.substr(comma + 1);
      CardHold card(dev);
      if (SDSCFileAccess(mnt.c_str()) == SDSC_OK) {
        appendName(cards, mnt);
        ++n;
        continue;
      }
      uint32_t oneLen = uint32_t(one.size());
      if (IN_SDSCTryAddressAccess(dev.c_str(), one.data(), &oneLen, 1) == SDSC_OK) {
        appendName(cards, one.data());
        ++n;
      }
    }
  } else {
    uint32_t oneLen = uint32_t(one.size());
    if (IN_SDSCTryAddressAccess("/dev/", one.data(), &oneLen, 0) == SDSC_OK) {
      for (const std::string& name : splitList(one.data(), oneLen)) {
        appendName(cards, name);
        ++n;
      }
    }
  }
  if (count) *count = n;
  return copyList(cards, list, length);
}

}  // extern "C"
