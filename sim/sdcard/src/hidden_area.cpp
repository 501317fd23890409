/*
 * Keeps the hidden area as an in-memory array of 480-byte blocks. When given a file, it loads the
 * file at construction and writes every block write straight through with pwrite. Reads are served
 * from memory only.
 */
#include "hidden_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sdsim {

// Loads whatever the file holds, up to the area's size, retrying on EINTR and short reads, then
// sets the file to exactly blocks × 480 bytes: 256 blocks give 122880.
HiddenArea::HiddenArea(unsigned blocks, const std::string& path)
    : blocks_(blocks), data_(static_cast<std::size_t>(blocks) * kBlockSize, 0) {
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd_, &st) != 0) throw std::runtime_error("cannot stat " + path);
  const std::size_t have = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), data_.size());
  std::size_t done = 0;
  while (done < have) {
    ssize_t r = ::pread(fd_, data_.data() + done, have - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("cannot read " + path);
    done += static_cast<std::size_t>(r);
  }
  if (::ftruncate(fd_, static_cast<off_t>(data_.size())) != 0)
    throw std::runtime_error("cannot size " + path);
}

HiddenArea::~HiddenArea() {
  if (fd_ >= 0) {
    ::fsync(fd_);
    ::close(fd_);
  }
}

// Rejects out-of-range blocks and buffers that are not exactly one block long.
bool HiddenArea::read(std::uint32_t block, std::span<std::uint8_t> out) const {
  if (block >= blocks_ || out.size() != kBlockSize) return false;
  std::memcpy(out.data(), data_.data() + static_cast<std::size_t>(block) * kBlockSize, kBlockSize);
  return true;
}

bool HiddenArea::write(std::uint32_t block, std::span<const std::uint8_t> in) {
  if (block >= blocks_ || in.size() != kBlockSize) return false;
  const std::size_t at = static_cast<std::size_t>(block) * kBlockSize;
  std::memcpy(data_.data() + at, in.data(), kBlockSize);
  // Memory is updated first, so a failed file write returns false with the in-memory copy already
  // changed.
  if (fd_ >= 0) {
    std::size_t done = 0;
    while (done < kBlockSize) {
      ssize_t w = ::pwrite(fd_, in.data() + done, kBlockSize - done, static_cast<off_t>(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
  }
  return true;
}

}  // namespace sdsim
