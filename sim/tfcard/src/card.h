// The simulated secure TF card's controller: the interface file's two
// channels, the hidden area behind them and the secure element's PIN state.
// Independent of FUSE so that it can be driven directly.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tfsim {

constexpr std::size_t kSector = 512;
constexpr std::uint64_t kInterfaceSize = 98304;
constexpr std::uint64_t kApduOffset = 0;
constexpr std::uint64_t kSectorOffset = 32768;

struct CardConfig {
  std::string image;                // hidden-area image (created when missing)
  std::uint64_t image_sectors = 4194304;  // size of a created image: 2 GiB
  std::string user_pin = "583906";  // PIN of the secure element's user
  unsigned max_retries = 10;
  std::array<std::uint8_t, 12> serial{{'T', 'F', 'S', 'I', 'M', '0', '0', '0', '0', '0', '0', '1'}};
  bool open = false;  // hidden area accessible from the start
  std::string log_path;
};

class Card {
 public:
  explicit Card(CardConfig cfg);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // One write to, or read from, the interface file: 0 or -errno. The file's
  // plain bytes are kept; writes at the two channel offsets are requests.
  int write(const std::uint8_t* data, std::size_t size, std::uint64_t off);
  int read(std::uint8_t* data, std::size_t size, std::uint64_t off);
  std::uint64_t size() const;
  void truncate(std::uint64_t size);

  // One control line (see README.md); false with a reason when refused.
  bool control(const std::string& line, std::string& why);
  // Counters, one "name value" line each.
  std::string stats_text() const;

 private:
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void sector_request(const std::uint8_t* data, std::size_t size);
  void apdu_request(const std::uint8_t* data, std::size_t size);
  void apdu_answer(const std::uint8_t* header, const std::vector<std::uint8_t>& data, std::uint16_t sw);
  std::uint16_t verify(const std::uint8_t* block);
  bool bad(const char* what);
  bool image_io(bool write, std::uint8_t* buf, std::uint64_t lba, std::size_t sectors);

  mutable std::mutex mu_;
  CardConfig cfg_;
  int image_fd_ = -1;
  std::uint64_t capacity_ = 0;
  std::FILE* log_ = nullptr;
  std::vector<std::uint8_t> file_;  // the interface file's own bytes
  std::vector<std::uint8_t> sector_resp_;
  std::array<std::uint8_t, kSector> apdu_resp_{};
  std::uint8_t state_ = 0;  // 0 hidden area closed, 2 open
  unsigned retries_;
  std::optional<std::array<std::uint8_t, 8>> last_random_;
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ull;
  // Faults.
  unsigned busy_per_answer_ = 0;  // busy reads before each APDU answer
  bool busy_forever_ = false;
  unsigned busy_left_ = 0;
  unsigned marker_faults_ = 0;
  unsigned io_faults_ = 0;
  unsigned io_skip_ = 0;  // transfers that pass before the I/O faults start
  unsigned stale_key_ = 0;
  int lock_after_ = -1;  // transfers until the hidden area closes by itself
  std::map<std::string, std::uint64_t> stats_;
};

}  // namespace tfsim
