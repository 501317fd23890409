// Host-side helpers of the FAT tests: temporary directories, commands and the
// independent oracles (dosfstools, mtools, glibc iconv). Kept apart from the
// layer's header, whose DIR type differs from the C library's.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command; returns its output (stdout and stderr) and status.
std::string run(const std::string& cmd, int* status = nullptr);
std::string shell_quote(const std::string& s);

// glibc iconv between UTF-8 and code page 936.
std::string to_cp936(const std::string& utf8);
std::string to_utf8(const std::string& cp936);

// An image made by mkfs.fat; with partitioned, the volume starts at sector
// 2048 behind an MBR. Returns the byte offset of the volume.
uint64_t make_mkfs_image(const std::string& path, int fat_bits, int sectors_per_cluster, int size_mib,
                         bool partitioned);

// fsck.fat -n over the volume at offset; true when it reports nothing wrong.
bool fsck_clean(const std::string& image, uint64_t offset, std::string* output = nullptr);

// An mtools command ("mcopy", "mdir", ...) on the volume at offset, names in
// UTF-8.
std::string mtools(const std::string& tool, const std::string& image, uint64_t offset, const std::string& args,
                   int* status = nullptr);

// A random byte string, reproducible from seed.
std::string random_bytes(size_t n, uint32_t seed);

// The same tree as seen on the host file system.
std::map<std::string, std::string> walk_host(const std::string& dir);
