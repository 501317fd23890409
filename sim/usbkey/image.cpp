/*
 * Reads and writes the 512-byte header at byte 0 of a key image, locates each unit's sectors and
 * builds new images. Units lie back to back from kDataOffset in table order, so each position
 * depends on the sizes of the units before it. create_image fills a Header from an ImageSpec,
 * clears its volatile state with power_cycle, and writes it into a file sized for every unit.
 */
#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "skfcrypto/sm3.h"

namespace usbkey {

// A short read, another magic or another version all count as no image.
bool read_header(int fd, Header& h) {
  return pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
         std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.version == kVersion;
}

bool write_header(int fd, const Header& h) {
  return pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
}

bool may_be_image(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kDataOffset);
}

// With units of 2048 and 131072 sectors, unit 1 starts at 4096 + 2048*512 = 1052672.
std::uint64_t unit_offset(const Header& h, unsigned unit) {
  std::uint64_t offset = kDataOffset;
  for (unsigned i = 0; i < unit && i < kMaxUnits; ++i) offset += std::uint64_t{h.unit_sectors[i]} * 512;
  return offset;
}

void power_cycle(Header& h) {
  h.open = 0;
  h.last_pin_ok = 0;
  h.selected = kNoUnit;
  h.mask_valid = 0;
  std::memset(h.mask, 0, sizeof h.mask);
}

bool create_image(const std::string& path, const ImageSpec& spec, std::string& error) {
  if (spec.units.empty() || spec.units.size() > kMaxUnits) {
    error = "an image has 1 to 4 units";
    return false;
  }
  // The question is stored with its NUL, so at most 31 characters fit the 32-byte field.
  if (spec.question.size() >= sizeof(Header::question)) {
    error = "the question must be shorter than 32 characters";
    return false;
  }
  if (spec.pin_retries == 0 || spec.unlock_retries == 0) {
    error = "retry limits must be at least 1";
    return false;
  }
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.unit_count = static_cast<std::uint8_t>(spec.units.size());
  std::uint64_t total = kDataOffset;
  for (std::size_t i = 0; i < spec.units.size(); ++i) {
    h.unit_type[i] = spec.units[i].type;
    h.unit_sectors[i] = spec.units[i].sectors;
    total += std::uint64_t{spec.units[i].sectors} * 512;
  }
  h.pin_retries_max = h.pin_retries_left = spec.pin_retries;
  h.unlock_retries_max = h.unlock_retries_left = spec.unlock_retries;
  skfcrypto::sm3(spec.pin.data(), spec.pin.size(), h.pin_digest);
  if (!spec.question.empty()) {
    // The length counts the NUL, which the zero-initialised Header already holds.
    h.question_length = static_cast<std::uint8_t>(spec.question.size() + 1);
    std::memcpy(h.question, spec.question.data(), spec.question.size());
    skfcrypto::sm3(spec.answer.data(), spec.answer.size(), h.answer_digest);
  }
  power_cycle(h);

  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // ftruncate extends the file sparsely to the header area plus all units, before the header is
  // written over its start.
  bool ok = ftruncate(fd, static_cast<off_t>(total)) == 0 && write_header(fd, h);
  if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
  // A close failure is reported only if nothing failed before it.
  if (close(fd) != 0 && ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace usbkey
