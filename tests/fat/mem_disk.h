// In-memory drive 0 for the FAT layer under test: sparse 64 KiB chunks,
// call counters, write protection, injected failures and a "power cut" mode
// that silently drops every write after the n-th.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct MemDisk {
  static constexpr uint64_t kChunk = 64 * 1024;
  uint64_t sectors = 0;
  std::unordered_map<uint64_t, std::shared_ptr<std::vector<uint8_t>>> chunks;

  // Counters.
  uint64_t reads = 0, writes = 0, sectors_read = 0, sectors_written = 0;
  unsigned max_count = 0;  // largest sector count of one call
  std::vector<std::pair<uint64_t, unsigned>> write_log;  // (first sector, count) of each write
  // Behaviour.
  bool protect = false;
  bool noinit = false;
  long long drop_after = -1;      // writes beyond this many are dropped, -1 none
  long long fail_write_at = -1;   // this write (0-based) returns RES_ERROR
  long long fail_read_at = -1;    // this read (0-based) returns RES_ERROR
  unsigned sector_size = 512;     // what GET_SECTOR_SIZE answers
  // What GET_MAX_RUN answers: a count (a non-zero one also refuses longer
  // transfers with RES_PARERR; 0 is nonsense the layer must ignore), or
  // kNoAnswer for RES_PARERR, kFails for RES_ERROR.
  static constexpr long long kNoAnswer = -1, kFails = -2;
  long long max_run = kNoAnswer;

  void reset(uint64_t nsectors);
  void load_file(const std::string& path);
  void save_file(const std::string& path) const;
  void read_bytes(uint64_t off, void* dst, size_t len) const;
  void write_bytes(uint64_t off, const void* src, size_t len);
  void reset_counters() {
    reads = writes = sectors_read = sectors_written = 0;
    max_count = 0;
    write_log.clear();
  }
  // Copy-on-write snapshot of the contents.
  MemDisk snapshot() const { return *this; }
};

extern MemDisk g_disk;
