// sdcard_sim: a FUSE file system that stands in for an SD card carrying a
// secure element. See README.md beside this directory for the options.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <vector>

#include "applets.h"
#include "config.h"
#include "controller.h"
#include "fat_locate.h"
#include "hidden_area.h"
#include "secure_element.h"

namespace sdsim {
namespace {

// Names of the simulator's own counter and control files in the root directory.
constexpr char kStatsName[] = ".sdsim-stats";
constexpr char kCtlName[] = ".sdsim-ctl";
constexpr char kCommandName[] = "MERIDIAN.CRD";

// Plain is an ordinary file kept in memory, Stats and Ctl are the simulator's counter and control
// files, and Image is the disk image in raw-device mode.
enum class Kind { Plain, Stats, Ctl, Image };

struct File {
  Kind kind = Kind::Plain;
  std::vector<std::uint8_t> data;
  mode_t mode = 0644;
  std::time_t mtime = 0;
};

struct Sim {
  Config cfg;
  // Members are destroyed in reverse order, so ctl goes before the se and ha it was built from.
  std::unique_ptr<HiddenArea> ha;
  std::unique_ptr<SecureElement> se;
  std::unique_ptr<Controller> ctl;
  std::map<std::string, File> files;  // root directory only; names as created
  // Taken by every callback that touches the members; main also mounts with -s, so FUSE runs
  // callbacks one at a time.
  std::mutex mu;
  // Raw-device mode.
  int image_fd = -1;
  std::uint64_t image_size = 0;
  // True only when the command file was found in the image; otherwise the image passes through
  // untouched.
  bool raw_intercept = false;
  // Byte offset of window in the image; window is read at start-up and written back in do_destroy.
  std::uint64_t window_off = 0;
  std::vector<std::uint8_t> window;  // the command file's sectors inside the image
  // Reason for the last refused control line, served by reads of the control file.
  std::string ctl_error;
  // Set by do_destroy; main uses it to tell an orderly shutdown from a failure.
  bool destroyed = false;
  // The card was pulled out: every access to the card's files fails at once
  // (open handles included); only the simulator's own counter and control
  // files still answer.
  bool removed = false;
};

bool instrument(const File& f) { return f.kind == Kind::Stats || f.kind == Kind::Ctl; }

// The Sim handed to fuse_main, which do_init returns as the private data of later callbacks.
Sim* sim() { return static_cast<Sim*>(fuse_get_context()->private_data); }

// FAT names are case-insensitive.
std::map<std::string, File>::iterator find_file(Sim& s, const char* path) {
  // Only names directly under the root can be found. The scan is linear and case-insensitive, and
  // create and rename look a name up this way first, so no two entries differ only in case.
  if (path[0] != '/' || std::strchr(path + 1, '/') != nullptr) return s.files.end();
  for (auto it = s.files.begin(); it != s.files.end(); ++it)
    if (strcasecmp(it->first.c_str(), path + 1) == 0) return it;
  return s.files.end();
}

bool is_command_file(const Sim& s, const std::string& name) {
  // In raw-device mode the command file lives inside the image and goes through image_io, so a
  // plain file of that name is ordinary.
  return s.cfg.raw_image.empty() && strcasecmp(name.c_str(), kCommandName) == 0;
}

std::span<std::uint8_t> command_area(File& f) {
  // The part of the file the controller sees: its first kCommandFileSize bytes, or fewer if the
  // file is shorter.
  return std::span<std::uint8_t>(f.data.data(), std::min(f.data.size(), kCommandFileSize));
}

std::uint64_t file_size(const Sim& s, const File& f) {
  // The counter and control files report size 0, whatever their text.
  if (f.kind == Kind::Image) return s.image_size;
  if (f.kind == Kind::Plain) return f.data.size();
  return 0;
}

int do_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  auto it = find_file(s, path);
  if (it == s.files.end()) return -ENOENT;
  st->st_mode = S_IFREG | it->second.mode;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(file_size(s, it->second));
  st->st_blksize = 512;
  // Blocks in 512-byte units, rounded up: a 1000-byte file reports 2.
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_mtime = st->st_ctime = st->st_atime = it->second.mtime;
  return 0;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (auto& [name, f] : s.files) fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int do_open(const char* path, struct fuse_file_info* fi) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  auto it = find_file(s, path);
  if (it == s.files.end()) return -ENOENT;
  // A removed card fails opens with ENODEV; handles opened before the removal fail later in read
  // and write with EIO.
  if (s.removed && !instrument(it->second)) return -ENODEV;
  // Every byte must reach the controller: no page cache in between.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  // O_TRUNC empties only Plain files; the image and the simulator's files ignore it.
  if ((fi->flags & O_TRUNC) && it->second.kind == Kind::Plain) {
    it->second.data.clear();
    it->second.mtime = std::time(nullptr);
  }
  return 0;
}

int do_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  // Rejects paths outside the root and the root itself.
  if (path[0] != '/' || std::strchr(path + 1, '/') != nullptr || path[1] == '\0') return -EACCES;
  auto it = find_file(s, path);
  // An existing name, in any case spelling, is reused rather than duplicated; a new file takes the
  // permission bits of mode.
  if (it == s.files.end()) {
    File f;
    f.mode = mode & 0777;
    f.mtime = std::time(nullptr);
    s.files.emplace(path + 1, std::move(f));
  } else if (it->second.kind == Kind::Plain && (fi->flags & O_TRUNC)) {
    it->second.data.clear();
  }
  fi->direct_io = 1;
  return 0;
}

// Reads or writes the disk image, with the command file's sectors held by
// the controller.
int image_io(Sim& s, bool write, std::uint8_t* buf, std::size_t size, std::uint64_t off) {
  // Nothing is done at or past the image's end, and a request that crosses it is shortened.
  if (off >= s.image_size) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, s.image_size - off));
  // A request overlaps the window in at most one stretch, so each controller callback runs at most
  // once per request. With the window at bytes 1024 to 2047, a 3072-byte read at 0 preads bytes 0
  // to 1023, serves 1024 to 2047 from window after on_read, then preads the rest.
  const std::uint64_t w0 = s.window_off, w1 = s.window_off + s.window.size();
  std::size_t done = 0;
  bool touched_window = false;
  std::uint64_t window_first = 0;
  while (done < size) {
    const std::uint64_t pos = off + done;
    std::size_t chunk;
    if (s.raw_intercept && pos >= w0 && pos < w1) {
      chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, w1 - pos));
      if (!touched_window) {
        touched_window = true;
        window_first = pos - w0;
        // The controller may fill window before its bytes are copied out to the reader.
        if (!write) s.ctl->on_read(s.window, window_first, chunk);
      }
      if (write) std::memcpy(s.window.data() + (pos - w0), buf + done, chunk);
      else std::memcpy(buf + done, s.window.data() + (pos - w0), chunk);
      // The controller sees the written bytes once they are in window, with offsets relative to
      // the window's start.
      if (write) s.ctl->on_write(s.window, window_first, chunk);
    } else {
      std::uint64_t end = off + size;
      // A stretch before the window is cut at w0, so the window part is handled by the branch
      // above on the next pass.
      if (s.raw_intercept && pos < w0) end = std::min(end, w0);
      chunk = static_cast<std::size_t>(end - pos);
      ssize_t r = write ? ::pwrite(s.image_fd, buf + done, chunk, static_cast<off_t>(pos))
                        : ::pread(s.image_fd, buf + done, chunk, static_cast<off_t>(pos));
      if (r < 0) return -errno;
      // The image file ended early: the bytes done so far are returned.
      if (r == 0) break;
      // pread and pwrite may move fewer bytes than asked; the loop carries on from where they
      // stopped.
      chunk = static_cast<std::size_t>(r);
    }
    done += chunk;
  }
  return static_cast<int>(done);
}

int do_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info*) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  auto it = find_file(s, path);
  if (it == s.files.end()) return -ENOENT;
  File& f = it->second;
  if (off < 0) return -EINVAL;
  if (s.removed && !instrument(f)) return -EIO;
  const auto uoff = static_cast<std::size_t>(off);
  switch (f.kind) {
    case Kind::Image:
      return image_io(s, false, reinterpret_cast<std::uint8_t*>(buf), size, uoff);
    case Kind::Stats: {
      // The counter text is built afresh on each read, so offsets index into the current text.
      const std::string text = s.ctl->stats_text();
      if (uoff >= text.size()) return 0;
      const std::size_t n = std::min(size, text.size() - uoff);
      std::memcpy(buf, text.data() + uoff, n);
      return static_cast<int>(n);
    }
    case Kind::Ctl: {
      const std::string& text = s.ctl_error;
      if (uoff >= text.size()) return 0;
      const std::size_t n = std::min(size, text.size() - uoff);
      std::memcpy(buf, text.data() + uoff, n);
      return static_cast<int>(n);
    }
    case Kind::Plain:
      break;
  }
  // The controller sees a read of the command area before the bytes are copied, so a response it
  // places there is what the reader gets; a read starting past the area or past the file's end
  // does not reach it.
  if (is_command_file(s, it->first) && uoff < kCommandFileSize && uoff < f.data.size())
    s.ctl->on_read(command_area(f), uoff, std::min(size, f.data.size() - uoff));
  if (uoff >= f.data.size()) return 0;
  const std::size_t n = std::min(size, f.data.size() - uoff);
  std::memcpy(buf, f.data.data() + uoff, n);
  return static_cast<int>(n);
}

int do_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info*) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  auto it = find_file(s, path);
  if (it == s.files.end()) return -ENOENT;
  File& f = it->second;
  if (off < 0) return -EINVAL;
  if (s.removed && !instrument(f)) return -EIO;
  const auto uoff = static_cast<std::size_t>(off);
  switch (f.kind) {
    case Kind::Image:
      return image_io(s, true, reinterpret_cast<std::uint8_t*>(const_cast<char*>(buf)), size, uoff);
    case Kind::Stats:
      // Any write, whatever its text, resets the counters and is reported as fully written.
      s.ctl->reset_stats();
      return static_cast<int>(size);
    case Kind::Ctl: {
      // Splits the write into lines and hands them to the controller in order, skipping empty
      // ones: "a\nb\n" runs a, then b, and ends on an empty piece. Each write clears the previous
      // reason; the first refused line stops the rest, keeps its reason for reading back and fails
      // the write with EINVAL.
      std::string text(buf, size), line;
      s.ctl_error.clear();
      std::size_t pos = 0;
      while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        // remove is handled here because the flag lives in Sim; nothing in this file clears it
        // again.
        if (line == "remove") {
          s.removed = true;
          s.ctl->log("control: remove (every access to the card fails from now on)");
          continue;
        }
        std::string err = s.ctl->control(line);
        if (!err.empty()) {
          s.ctl_error = err + "\n";
          return -EINVAL;
        }
      }
      return static_cast<int>(size);
    }
    case Kind::Plain:
      break;
  }
  if (size == 0) return 0;
  // Plain files are capped at 1 GiB; growing past the old end fills the gap with zeros.
  if (uoff + size > (std::size_t{1} << 30)) return -EFBIG;
  if (f.data.size() < uoff + size) f.data.resize(uoff + size, 0);
  std::memcpy(f.data.data() + uoff, buf, size);
  f.mtime = std::time(nullptr);
  // The controller is told after the data is stored, and only about the part inside the command
  // area: a 100-byte write at kCommandFileSize - 40 passes 40 bytes.
  if (is_command_file(s, it->first) && uoff < kCommandFileSize)
    s.ctl->on_write(command_area(f), uoff, std::min(size, kCommandFileSize - uoff));
  return static_cast<int>(size);
}

int do_truncate(const char* path, off_t size, struct fuse_file_info*) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  auto it = find_file(s, path);
  if (it == s.files.end()) return -ENOENT;
  // The image cannot be resized; truncating the counter or control file succeeds and does nothing.
  if (it->second.kind != Kind::Plain) return it->second.kind == Kind::Image ? -EPERM : 0;
  if (size < 0 || size > (off_t{1} << 30)) return -EFBIG;
  it->second.data.resize(static_cast<std::size_t>(size), 0);
  return 0;
}

int do_unlink(const char* path) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  auto it = find_file(s, path);
  if (it == s.files.end()) return -ENOENT;
  // Only Plain files can be deleted; the simulator's files and the image stay.
  if (it->second.kind != Kind::Plain) return -EPERM;
  s.files.erase(it);
  return 0;
}

int do_rename(const char* from, const char* to, unsigned int flags) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  // Rename flags such as RENAME_NOREPLACE or RENAME_EXCHANGE are refused.
  if (flags != 0) return -EINVAL;
  auto it = find_file(s, from);
  if (it == s.files.end()) return -ENOENT;
  if (it->second.kind != Kind::Plain) return -EPERM;
  if (to[0] != '/' || std::strchr(to + 1, '/') != nullptr || to[1] == '\0') return -EACCES;
  auto dst = find_file(s, to);
  // An existing Plain target is replaced. When source and target are the same entry in another
  // case spelling, nothing changes, not even the case of the name.
  if (dst != s.files.end()) {
    if (dst->second.kind != Kind::Plain) return -EPERM;
    if (dst == it) return 0;
    s.files.erase(dst);
  }
  File f = std::move(it->second);
  s.files.erase(it);
  s.files.emplace(to + 1, std::move(f));
  return 0;
}

int do_chmod(const char* path, mode_t mode, struct fuse_file_info*) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  auto it = find_file(s, path);
  if (it == s.files.end()) return -ENOENT;
  it->second.mode = mode & 0777;
  return 0;
}

int do_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  Sim& s = *sim();
  std::lock_guard lk(s.mu);
  auto it = find_file(s, path);
  if (it == s.files.end()) return -ENOENT;
  // Only the modification time is kept, and getattr reports it for all three times; a null tv
  // means now.
  it->second.mtime = tv ? tv[1].tv_sec : std::time(nullptr);
  return 0;
}

int do_fsync(const char*, int, struct fuse_file_info*) { return 0; }
int do_flush(const char*, struct fuse_file_info*) { return 0; }

int do_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 512;
  st->f_frsize = 512;
  // Fixed figures: 65536 blocks of 512 bytes, 32 MiB, half of them free, whatever the files hold.
  st->f_blocks = 65536;
  st->f_bfree = 32768;
  st->f_bavail = 32768;
  st->f_namemax = 255;
  return 0;
}

void* do_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // With no kernel caching and zero timeouts, every lookup, attribute query and read reaches the
  // simulator, so the controller sees each access.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  // A whole hidden-area transfer (256 sectors) should arrive in one piece;
  // the controller copes when it does not.
  conn->max_write = std::max<unsigned>(conn->max_write, 1u << 20);
  conn->max_read = 0;
  return fuse_get_context()->private_data;
}

void do_destroy(void* data) {
  Sim& s = *static_cast<Sim*>(data);
  std::lock_guard lk(s.mu);
  s.destroyed = true;
  // The window is written back only when it was read from the image, so the image holds the
  // controller's last contents when the simulator stops.
  if (s.image_fd >= 0 && s.raw_intercept) {
    // Put the command file's sectors back into the image.
    if (::pwrite(s.image_fd, s.window.data(), s.window.size(), static_cast<off_t>(s.window_off)) < 0)
      std::perror("sdcard_sim: writing the image back");
  }
  if (s.image_fd >= 0) ::close(s.image_fd);
  s.image_fd = -1;
  // With a state directory, the final counters are saved beside the hidden area.
  if (!s.cfg.state_dir.empty()) {
    const std::string p = s.cfg.state_dir + "/stats.txt";
    if (std::FILE* f = std::fopen(p.c_str(), "w")) {
      std::fputs(s.ctl->stats_text().c_str(), f);
      std::fclose(f);
    }
  }
}

std::string absolute(const std::string& p) {
  // Relative paths are resolved against the current directory now, so they do not depend on where
  // the process runs later.
  if (p.empty() || p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

void usage() {
  std::fprintf(stderr,
               "usage: sdcard_sim MOUNTPOINT [options] [-f] [-d] [-o fuse-options]\n"
               "  --variant generic|sg2280|wxt   --interface iso7816|spi|ext|multirw\n"
               "  --inactive   --bound N   --ha-blocks N   --busy N   --state DIR\n"
               "  --fault KIND[,count=N][,skip=N][,scope=apdu|control|ha|any][,state=S][,polls=N]\n"
               "         KIND: busy error wrong-frame wrong-pid no-marker not-from-se never-start\n"
               "  --raw IMAGE [--raw-name NAME]   --fsname NAME   --log FILE   --applet NAME (test)\n");
}

}  // namespace
}  // namespace sdsim

int main(int argc, char** argv) {
  using namespace sdsim;
  auto s = std::make_unique<Sim>();
  std::vector<std::string> pass;
  std::string mountpoint;
  try {
    // Options take the form --name=value, or --name value when option_takes_value says so. -o with
    // its value, and any other dash argument, go to FUSE unchanged. Exactly one other argument,
    // the mount point, is required; bad usage exits with 2.
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-h" || a == "--help") {
        usage();
        return 0;
      }
      if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
        std::string name = a.substr(2), value;
        if (auto eq = name.find('='); eq != std::string::npos) {
          value = name.substr(eq + 1);
          name.resize(eq);
        } else if (option_takes_value(name)) {
          if (i + 1 >= argc) throw std::invalid_argument("--" + name + " needs a value");
          value = argv[++i];
        }
        if (!apply_option(s->cfg, name, value)) throw std::invalid_argument("unknown option --" + name);
        continue;
      }
      if (a == "-o") {
        if (i + 1 >= argc) throw std::invalid_argument("-o needs a value");
        pass.push_back(a);
        pass.push_back(argv[++i]);
        continue;
      }
      if (a[0] == '-') {
        pass.push_back(a);
        continue;
      }
      if (!mountpoint.empty()) throw std::invalid_argument("more than one mount point");
      mountpoint = a;
    }
    if (mountpoint.empty()) throw std::invalid_argument("no mount point");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sdcard_sim: %s\n", e.what());
    usage();
    return 2;
  }
  mountpoint = absolute(mountpoint);
  Config& cfg = s->cfg;
  cfg.state_dir = absolute(cfg.state_dir);
  cfg.raw_image = absolute(cfg.raw_image);
  cfg.log_path = absolute(cfg.log_path);
  try {
    std::string ha_path;
    // The state directory holds the hidden-area file and, unless a log path was given, the
    // controller log; it is created with mode 0700 when missing.
    if (!cfg.state_dir.empty()) {
      if (::mkdir(cfg.state_dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + cfg.state_dir);
      ha_path = cfg.state_dir + "/hidden-area.bin";
      if (cfg.log_path.empty()) cfg.log_path = cfg.state_dir + "/controller.log";
    }
    // ha and se must exist before ctl, which is built from them; any failure here exits with 1.
    s->ha = std::make_unique<HiddenArea>(cfg.ha_blocks, ha_path);
    auto applet = make_applet(cfg.applet, cfg.state_dir);
    if (!applet) throw std::runtime_error("unknown applet '" + cfg.applet + "'");
    s->se = std::make_unique<SecureElement>(std::move(applet));
    s->ctl = std::make_unique<Controller>(cfg, *s->ha, *s->se);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sdcard_sim: %s\n", e.what());
    return 1;
  }

  // The counter and control files exist from the start; only the owner may read and write the
  // control file.
  const std::time_t now = std::time(nullptr);
  File stats;
  stats.kind = Kind::Stats;
  stats.mtime = now;
  s->files.emplace(kStatsName, std::move(stats));
  File ctl;
  ctl.kind = Kind::Ctl;
  ctl.mode = 0600;
  ctl.mtime = now;
  s->files.emplace(kCtlName, std::move(ctl));

  if (!cfg.raw_image.empty()) {
    s->image_fd = ::open(cfg.raw_image.c_str(), O_RDWR | O_CLOEXEC);
    if (s->image_fd < 0) {
      std::fprintf(stderr, "sdcard_sim: cannot open %s: %s\n", cfg.raw_image.c_str(), std::strerror(errno));
      return 1;
    }
    struct stat st{};
    ::fstat(s->image_fd, &st);
    s->image_size = static_cast<std::uint64_t>(st.st_size);
    std::string why;
    auto loc = locate_command_file(
        [&](std::uint64_t n, std::uint8_t* buf) {
          return ::pread(s->image_fd, buf, 512, static_cast<off_t>(n * 512)) == 512;
        },
        &why);
    // Interception needs a located file that starts inside the image; the window is
    // kCommandFileSize bytes, or whatever is left of the image after the file's start.
    if (loc && loc->byte_offset < s->image_size) {
      s->raw_intercept = true;
      s->window_off = loc->byte_offset;
      s->window.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(kCommandFileSize, s->image_size - loc->byte_offset)));
      if (::pread(s->image_fd, s->window.data(), s->window.size(), static_cast<off_t>(s->window_off)) < 0) {
        std::perror("sdcard_sim: reading the image");
        return 1;
      }
      // A file whose chain is not one run is still intercepted as one run of bytes from its first
      // cluster; the log marks it.
      s->ctl->log("raw image %s: command file at byte %llu (%s%s)", cfg.raw_image.c_str(),
                  static_cast<unsigned long long>(loc->byte_offset), loc->how.c_str(),
                  loc->contiguous ? "" : ", NOT contiguous");
    } else {
      // Without a location, the image is still served, but the controller never sees it.
      std::fprintf(stderr, "sdcard_sim: warning: %s: %s; nothing is intercepted\n", cfg.raw_image.c_str(),
                   why.c_str());
      s->ctl->log("raw image %s: %s; nothing intercepted", cfg.raw_image.c_str(), why.c_str());
    }
    File img;
    img.kind = Kind::Image;
    img.mtime = now;
    s->files.emplace(cfg.raw_name, std::move(img));
    if (cfg.fsname.empty()) cfg.fsname = mountpoint + "/" + cfg.raw_name;
  }
  if (cfg.fsname.empty()) cfg.fsname = "/dev/sdsim0";
  // The name goes into the comma-separated -o option list below, where a comma or blank would
  // split it apart.
  if (cfg.fsname.find_first_of(", \t\n\\") != std::string::npos) {
    std::fprintf(stderr, "sdcard_sim: the fs name must not contain blanks, commas or backslashes\n");
    return 2;
  }

  // subtype=vfat makes the mount's type fuse.vfat, which is what the test fixture waits for.
  std::vector<std::string> fargs = {"sdcard_sim", mountpoint, "-s", "-o",
                                    "fsname=" + cfg.fsname + ",subtype=vfat"};
  fargs.insert(fargs.end(), pass.begin(), pass.end());
  std::vector<char*> fargv;
  for (auto& a : fargs) fargv.push_back(a.data());
  fargv.push_back(nullptr);

  struct fuse_operations ops{};
  ops.getattr = do_getattr;
  ops.readdir = do_readdir;
  ops.open = do_open;
  ops.create = do_create;
  ops.read = do_read;
  ops.write = do_write;
  ops.truncate = do_truncate;
  ops.unlink = do_unlink;
  ops.rename = do_rename;
  ops.chmod = do_chmod;
  ops.utimens = do_utimens;
  ops.fsync = do_fsync;
  ops.flush = do_flush;
  ops.statfs = do_statfs;
  ops.init = do_init;
  ops.destroy = do_destroy;
  const int rc = fuse_main(static_cast<int>(fargv.size() - 1), fargv.data(), &ops, s.get());
  // A loop ended by SIGTERM or SIGINT reports 8; that is the ordinary way to
  // stop, once the file system was taken down in order.
  return rc == 8 && s->destroyed ? 0 : rc;
}
