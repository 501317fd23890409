/*
 * Gives the FAT tests their host-side tools: a temporary directory removed on destruction, shell
 * commands with captured output, UTF-8 and code page 936 conversion through iconv, images made by
 * mkfs.fat with an optional MBR, and dosfstools and mtools as independent checks. Nearly
 * everything funnels through run, which merges stderr into the captured text and reports the exit
 * code. Callers therefore test strings and statuses, not exceptions. Only setup steps throw: the
 * directory, the pipe, iconv, and image creation.
 */
#include "host_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>


TempDir::TempDir() {
  char tmpl[] = "/tmp/fat-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

// Removal goes through the shell, so the path is quoted; a failing rm is ignored because its
// status is not asked for.
TempDir::~TempDir() { run("rm -rf " + shell_quote(path_)); }

// Each embedded quote becomes '\'' (close, escaped quote, reopen). For example it's becomes
// 'it'\''s'. Nothing else is special between single quotes, so any string passes through
// unchanged.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string run(const std::string& cmd, int* status) {
  std::string out;
  // stderr is merged into the captured text because the tests look for error messages in it.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A command ended by a signal reports -1 instead of an exit code; status may be null when the
  // caller does not need it.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

static std::string convert(const std::string& in, const char* to, const char* from) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  // A single iconv call must convert the whole input, so the buffer is sized generously up front;
  // if it ran short, iconv would return -1 and this would throw.
  std::string out(in.size() * 4 + 4, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t r = ::iconv(cd, &ip, &il, &op, &ol);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1)) throw std::runtime_error("iconv: cannot convert " + in);
  // ol is the unused tail of the buffer, so subtracting it keeps exactly the converted bytes.
  out.resize(out.size() - ol);
  return out;
}

std::string to_cp936(const std::string& utf8) { return convert(utf8, "CP936", "UTF-8"); }
std::string to_utf8(const std::string& cp936) { return convert(cp936, "UTF-8", "CP936"); }

// Writes one partition entry at byte 446: the type at entry byte 4, then the start sector and the
// sector count as little-endian words at bytes 8 and 12. The 0x55 0xAA signature goes at 510. Only
// the first 512 bytes are rewritten, and the image is not truncated.
static void write_mbr(const std::string& path, uint32_t start, uint32_t count, uint8_t type) {
  uint8_t mbr[512] = {};
  uint8_t* e = mbr + 446;
  e[4] = type;
  for (int i = 0; i < 4; i++) e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
  for (int i = 0; i < 4; i++) e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0 || ::pwrite(fd, mbr, 512, 0) != 512) throw std::runtime_error("write mbr");
  ::close(fd);
}

uint64_t make_mkfs_image(const std::string& path, int fat_bits, int spc, int size_mib, bool partitioned) {
  uint64_t total = static_cast<uint64_t>(size_mib) << 20;
  uint32_t start = partitioned ? 2048 : 0;
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0) throw std::runtime_error("create image");
  ::close(fd);
  // mkfs.fat takes its block count in KiB. A partitioned 8 MiB image gives (8388608 - 1048576) /
  // 1024 = 7168 KiB, which becomes 14336 sectors in the MBR entry.
  uint64_t kib = (total - start * 512ull) / 1024;
  int st;
  std::string out = run("mkfs.fat -F " + std::to_string(fat_bits) + " -s " + std::to_string(spc) +
                            (partitioned ? " --offset=" + std::to_string(start) : std::string()) + " " +
                            shell_quote(path) + " " + std::to_string(kib),
                        &st);
  if (st != 0) throw std::runtime_error("mkfs.fat failed: " + out);
  if (partitioned) {
    uint32_t count = static_cast<uint32_t>(kib * 2);
    // 0x0C, 0x06 and 0x01 are the usual MBR type codes for FAT32 with LBA, FAT16 and FAT12.
    write_mbr(path, start, count, fat_bits == 32 ? 0x0C : fat_bits == 16 ? 0x06 : 0x01);
  }
  // The volume starts at byte 1048576 (2048 * 512) when partitioned, else at 0.
  return start * 512ull;
}

bool fsck_clean(const std::string& image, uint64_t offset, std::string* output) {
  std::string target = image;
  // fsck.fat is given a sparse copy of the volume alone. The offset must be a multiple of 512,
  // because dd skips whole sectors.
  if (offset) {
    target = image + ".vol";
    run("dd if=" + shell_quote(image) + " of=" + shell_quote(target) + " bs=512 skip=" + std::to_string(offset / 512) +
        " conv=sparse status=none");
  }
  int st;
  // -n keeps fsck.fat from changing the copy, and -c 936 makes it read short names in code page
  // 936.
  std::string out = run("fsck.fat -n -c 936 " + shell_quote(target), &st);
  if (offset) ::unlink(target.c_str());
  if (output) *output = out;
  // A clean check prints the version line and the summary line only.
  int lines = 0;
  for (char c : out) lines += c == '\n';
  // A zero status is not enough: any third line of output, such as a warning, marks the volume as
  // not clean.
  return st == 0 && lines <= 2;
}

std::string mtools(const std::string& tool, const std::string& image, uint64_t offset, const std::string& args,
                   int* status) {
  // mtools keeps its default code page: with code page 936 configured,
  // mtools 4.0.32 shortens some Chinese names to a truncated 8.3 entry
  // without a long name, and lists long names with a stray "_".
  std::string img = shell_quote(image + (offset ? "@@" + std::to_string(offset) : std::string()));
  return run("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 " + tool + " -i " + img + " " + args, status);
}

// std::mt19937 is fully specified by the standard, so the same seed and length give the same bytes
// everywhere; each byte is the low 8 bits of one draw.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Records every entry under its path relative to the start: directories as "<dir>" and files as
// their contents. Names are collected before recursing, so each directory stream is closed before
// the next is opened. A directory that cannot be opened adds nothing.
static void walk_host_into(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  ::DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string full = dir + "/" + n;
    struct stat st;
    ::stat(full.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[rel + n] = "<dir>";
      walk_host_into(full, rel + n + "/", out);
    } else {
      std::ifstream f(full, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out[rel + n] = ss.str();
    }
  }
}

// Starts with an empty prefix, so keys have no leading slash, for example "a/b.txt"; the map keeps
// them sorted.
std::map<std::string, std::string> walk_host(const std::string& dir) {
  std::map<std::string, std::string> out;
  walk_host_into(dir, "", out);
  return out;
}

