// tfcard_sim: a secure TF card as a FUSE file system (type "fuse.vfat").
// The root holds the controller's interface file "RUVEV.SCT" plus two
// control files; see README.md.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "card.h"

namespace {

// Names carry the leading slash that FUSE paths have; readdir skips it with "+ 1".
constexpr char kInterface[] = "/RUVEV.SCT";
constexpr char kCtl[] = "/.tfsim-ctl";
constexpr char kStats[] = "/.tfsim-stats";

// Per-mount state handed to fuse_main and returned by do_init, so every callback reaches it
// through sim().
struct Sim {
  std::unique_ptr<tfsim::Card> card;
  bool interface_present = true;
  std::string ctl_answer;  // reason for the last refused control line
  std::time_t mtime = std::time(nullptr);
};

Sim* sim() { return static_cast<Sim*>(fuse_get_context()->private_data); }

int do_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  Sim& s = *sim();
  std::memset(st, 0, sizeof *st);
  // All three times are the mount's start time.
  st->st_mtime = st->st_ctime = st->st_atime = s.mtime;
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  st->st_nlink = 1;
  st->st_blksize = 512;
  // With interface_present false the interface name falls through to ENOENT.
  if (std::strcmp(path, kInterface) == 0 && s.interface_present) {
    st->st_mode = S_IFREG | 0644;
    st->st_size = static_cast<off_t>(s.card->size());
  } else if (std::strcmp(path, kCtl) == 0) {
    st->st_mode = S_IFREG | 0600;
    // Sizes are computed on each call, so stat agrees with what a read at that moment returns.
    st->st_size = static_cast<off_t>(s.ctl_answer.size());
  } else if (std::strcmp(path, kStats) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_size = static_cast<off_t>(s.card->stats_text().size());
  } else {
    return -ENOENT;
  }
  // Blocks in 512-byte units rounded up, e.g. 98304 bytes gives 192.
  st->st_blocks = (st->st_size + 511) / 512;
  return 0;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  // The offset is ignored: every entry is listed in one call.
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  fill(buf, ".", nullptr, 0, none);
  fill(buf, "..", nullptr, 0, none);
  if (sim()->interface_present) fill(buf, kInterface + 1, nullptr, 0, none);
  fill(buf, kCtl + 1, nullptr, 0, none);
  fill(buf, kStats + 1, nullptr, 0, none);
  return 0;
}

int do_open(const char* path, struct fuse_file_info* fi) {
  Sim& s = *sim();
  const bool iface = std::strcmp(path, kInterface) == 0 && s.interface_present;
  if (!iface && std::strcmp(path, kCtl) != 0 && std::strcmp(path, kStats) != 0) return -ENOENT;
  // Every request must reach the controller: no page cache in between.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  // Opening the interface file with O_TRUNC empties the card's plain bytes.
  if (iface && (fi->flags & O_TRUNC)) s.card->truncate(0);
  return 0;
}

int do_create(const char* path, mode_t, struct fuse_file_info* fi) {
  Sim& s = *sim();
  // Only the interface name can be created; creating it while absent brings it back empty.
  if (std::strcmp(path, kInterface) != 0) return -EACCES;
  if (!s.interface_present) {
    s.interface_present = true;
    s.card->truncate(0);
  } else if (fi->flags & O_TRUNC) {
    s.card->truncate(0);
  }
  fi->direct_io = 1;
  return 0;
}

int do_truncate(const char* path, off_t size, struct fuse_file_info*) {
  Sim& s = *sim();
  if (std::strcmp(path, kInterface) == 0 && s.interface_present) {
    s.card->truncate(static_cast<std::uint64_t>(size));
    return 0;
  }
  // Truncating the control file is accepted and does nothing, so truncating writes to it are not
  // refused.
  if (std::strcmp(path, kCtl) == 0) return 0;
  return -EACCES;
}

int do_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info*) {
  Sim& s = *sim();
  // Copies the slice of a text that starts at off, or nothing at or past its end.
  auto copy_text = [&](const std::string& text) -> int {
    if (static_cast<std::size_t>(off) >= text.size()) return 0;
    const std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, text.data() + off, n);
    return static_cast<int>(n);
  };
  // The stats text is rebuilt for each call, so a read split into pieces may see counters change
  // between them.
  if (std::strcmp(path, kStats) == 0) return copy_text(s.card->stats_text());
  if (std::strcmp(path, kCtl) == 0) return copy_text(s.ctl_answer);
  const std::uint64_t fsize = s.card->size();
  if (static_cast<std::uint64_t>(off) >= fsize) return 0;
  // Clamped to the card's current size, e.g. size 98304, off 98000, 4096 asked gives 304 bytes.
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, fsize - static_cast<std::uint64_t>(off)));
  const int rc = s.card->read(reinterpret_cast<std::uint8_t*>(buf), size, static_cast<std::uint64_t>(off));
  return rc < 0 ? rc : static_cast<int>(size);
}

int do_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info*) {
  Sim& s = *sim();
  if (std::strcmp(path, kCtl) == 0) {
    std::string text(buf, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string why;
    if (!s.card->control(text, why)) {
      // Kept for a later read of the control file; a successful line clears it.
      s.ctl_answer = why + "\n";
      return -EINVAL;
    }
    s.ctl_answer.clear();
    return static_cast<int>(size);
  }
  if (std::strcmp(path, kInterface) != 0) return -EACCES;
  const int rc =
      s.card->write(reinterpret_cast<const std::uint8_t*>(buf), size, static_cast<std::uint64_t>(off));
  return rc < 0 ? rc : static_cast<int>(size);
}

// Accepted as no-ops so that callers issuing them do not fail.
int do_fsync(const char*, int, struct fuse_file_info*) { return 0; }
int do_flush(const char*, struct fuse_file_info*) { return 0; }
int do_utimens(const char*, const struct timespec*, struct fuse_file_info*) { return 0; }

// Fixed figures: 65536 blocks of 512 bytes with half free, whatever the hidden area's size.
int do_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 512;
  st->f_blocks = 65536;
  st->f_bfree = st->f_bavail = 32768;
  st->f_namemax = 255;
  return 0;
}

void* do_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // Zero timeouts make the kernel ask again for every lookup and attribute, so sizes and the
  // interface file's presence show at once.
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
  // Raises the maximum write to at least 1 << 17 = 131072 bytes.
  conn->max_write = std::max<unsigned>(conn->max_write, 1u << 17);
  return fuse_get_context()->private_data;
}

int usage() {
  std::fprintf(stderr,
               "usage: tfcard_sim MOUNTPOINT --image FILE [--size 2g|4g|SECTORS] [--pin PIN]\n"
               "                  [--retries N] [--serial 24HEX] [--open] [--no-interface]\n"
               "                  [--fsname NAME] [--log FILE] [FUSE options, e.g. -f]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mountpoint = argv[1];
  tfsim::CardConfig cfg;
  std::string fsname = "/dev/tfsim0";
  bool interface_present = true;
  std::vector<std::string> pass;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument when there is one; an option without its value falls through to the
    // list passed on to FUSE.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--image" && (v = next())) cfg.image = v;
    else if (a == "--size" && (v = next())) {
      std::string s = v;
      // "2g" is 4194304 sectors of 512 bytes and "4g" 8388608; anything else is a decimal sector
      // count, and below 4096, including unparsable text read as 0, is refused.
      cfg.image_sectors = s == "2g" ? 4194304ull : s == "4g" ? 8388608ull : std::strtoull(v, nullptr, 10);
      if (cfg.image_sectors < 4096) return usage();
    } else if (a == "--pin" && (v = next())) cfg.user_pin = v;
    else if (a == "--retries" && (v = next())) cfg.max_retries = static_cast<unsigned>(std::atoi(v));
    else if (a == "--serial" && (v = next())) {
      if (std::strlen(v) != 24) return usage();
      // Two hex digits per byte, 24 digits for the 12 serial bytes.
      for (int k = 0; k < 12; ++k) cfg.serial[k] = static_cast<std::uint8_t>(std::stoul(std::string(v + 2 * k, 2), nullptr, 16));
    } else if (a == "--open") cfg.open = true;
    else if (a == "--no-interface") interface_present = false;
    else if (a == "--fsname" && (v = next())) fsname = v;
    else if (a == "--log" && (v = next())) cfg.log_path = v;
    else pass.push_back(a);
  }
  // The fsname goes into a comma-separated -o option and the mount table, so commas, blanks and
  // backslashes are refused.
  if (cfg.image.empty() || fsname.find_first_of(", \t\n\\") != std::string::npos) return usage();
  auto s = std::make_unique<Sim>();
  s->interface_present = interface_present;
  try {
    // The Card constructor may throw, for instance when the image cannot be opened or created.
    s->card = std::make_unique<tfsim::Card>(cfg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tfcard_sim: %s\n", e.what());
    return 1;
  }
  // "-s" runs callbacks one at a time, as Sim's fields have no lock; subtype=vfat gives the type
  // fuse.vfat.
  std::vector<std::string> fargs = {"tfcard_sim", mountpoint, "-s", "-o", "fsname=" + fsname + ",subtype=vfat"};
  fargs.insert(fargs.end(), pass.begin(), pass.end());
  std::vector<char*> fargv;
  for (auto& a : fargs) fargv.push_back(a.data());
  fargv.push_back(nullptr);
  struct fuse_operations ops {};
  ops.getattr = do_getattr;
  ops.readdir = do_readdir;
  ops.open = do_open;
  ops.create = do_create;
  ops.read = do_read;
  ops.write = do_write;
  ops.truncate = do_truncate;
  ops.fsync = do_fsync;
  ops.flush = do_flush;
  ops.utimens = do_utimens;
  ops.statfs = do_statfs;
  ops.init = do_init;
  // The count leaves out the terminating null pointer.
  const int rc = fuse_main(static_cast<int>(fargv.size() - 1), fargv.data(), &ops, s.get());
  return rc == 8 ? 0 : rc;
}
