// The controller's hidden storage: blocks of 480 bytes, optionally persisted
// in a file of a state directory (written through on every block write).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sdsim {

inline constexpr std::size_t kBlockSize = 480;

class HiddenArea {
 public:
  // `path` empty: memory only. Otherwise the file is opened (created when
  // missing) and sized to `blocks` blocks: a larger file is cut, a smaller
  // one extended with zeros. Throws std::runtime_error on I/O failure.
  HiddenArea(unsigned blocks, const std::string& path);
  ~HiddenArea();
  HiddenArea(const HiddenArea&) = delete;
  HiddenArea& operator=(const HiddenArea&) = delete;

  unsigned blocks() const { return blocks_; }
  std::uint64_t size_bytes() const { return static_cast<std::uint64_t>(blocks_) * kBlockSize; }
  bool read(std::uint32_t block, std::span<std::uint8_t> out) const;
  bool write(std::uint32_t block, std::span<const std::uint8_t> in);

 private:
  unsigned blocks_;
  std::vector<std::uint8_t> data_;
  int fd_ = -1;
};

}  // namespace sdsim
