// usbkey-sim: creates and inspects images of the simulated USB key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"

namespace {

// Every argument error ends with exit status 2.
int usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  usbkey-sim create IMAGE [--unit TYPE:SECTORS]... [--pin PIN]\n"
               "                    [--question TEXT --answer TEXT] [--retries N] [--unlock-retries N]\n"
               "      TYPE is secure, other or a number; default units: other:2048 secure:131072;\n"
               "      default PIN 583906\n"
               "  usbkey-sim info IMAGE\n"
               "  usbkey-sim replug IMAGE          forget login, unit selection and mask\n"
               "  usbkey-sim export IMAGE UNIT FILE   copy a unit's sectors into FILE\n"
               "  usbkey-sim import IMAGE UNIT FILE   copy FILE into a unit (refused when larger than the unit)\n"
               "  usbkey-sim fault IMAGE none|host|driver|short [--on any|read|write] [--times N]\n"
               "      the next N (default 1) matching commands suffer a transport fault\n");
  return 2;
}

// Base 0 accepts hex and octal: "0x10" gives 16, while "08" stops at '8' and fails. Empty text,
// trailing characters, overflow or a value above max fail too.
bool parse_number(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// The argument has the form TYPE:SECTORS, for example "secure:4096" or "3:100".
bool parse_unit(const std::string& arg, usbkey::UnitSpec& unit) {
  auto colon = arg.find(':');
  if (colon == std::string::npos) return false;
  std::string type = arg.substr(0, colon);
  unsigned long v;
  if (type == "secure") {
    unit.type = usbkey::kTypeSecure;
  } else if (type == "other") {
    unit.type = usbkey::kTypeOther;
  } else if (parse_number(type.c_str(), 255, v)) {
    unit.type = static_cast<std::uint8_t>(v);
  } else {
    return false;
  }
  if (!parse_number(arg.c_str() + colon + 1, 0xFFFFFFFFul, v)) return false;
  unit.sectors = static_cast<std::uint32_t>(v);
  return true;
}

// argv[0] is the image path and the rest are option/value pairs. The first --unit drops the
// default units and later ones append. Question and answer lengths are left to create_image.
int create(int argc, char** argv) {
  if (argc < 1) return usage();
  usbkey::ImageSpec spec;
  bool units_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    unsigned long n;
    if (opt == "--unit") {
      usbkey::UnitSpec unit;
      if (!parse_unit(value, unit)) return usage();
      if (!units_given) spec.units.clear();
      units_given = true;
      spec.units.push_back(unit);
    } else if (opt == "--pin") {
      spec.pin = value;
    } else if (opt == "--question") {
      spec.question = value;
    } else if (opt == "--answer") {
      spec.answer = value;
    } else if (opt == "--retries" && parse_number(value, 255, n)) {
      spec.pin_retries = static_cast<std::uint8_t>(n);
    } else if (opt == "--unlock-retries" && parse_number(value, 255, n)) {
      spec.unlock_retries = static_cast<std::uint8_t>(n);
    } else {
      return usage();
    }
  }
  std::string error;
  if (!usbkey::create_image(argv[0], spec, error)) {
    std::fprintf(stderr, "usbkey-sim: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// Returns the descriptor with the header read, or prints why and returns -1. The caller closes the
// descriptor.
int open_image(const char* path, int flags, usbkey::Header& h) {
  int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "usbkey-sim: cannot open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  if (!usbkey::read_header(fd, h)) {
    std::fprintf(stderr, "usbkey-sim: %s is not a simulated key image\n", path);
    close(fd);
    return -1;
  }
  return fd;
}

int info(const char* path) {
  usbkey::Header h;
  int fd = open_image(path, O_RDONLY, h);
  if (fd < 0) return 1;
  close(fd);
  std::printf("units: %u\n", h.unit_count);
  for (unsigned i = 0; i < h.unit_count && i < usbkey::kMaxUnits; ++i) {
    const char* type = h.unit_type[i] == usbkey::kTypeSecure ? "secure"
                       : h.unit_type[i] == usbkey::kTypeOther ? "other"
                                                              : "unknown";
    std::printf("unit %u: type %u (%s), %u sectors, at byte offset %llu\n", i, h.unit_type[i], type,
                h.unit_sectors[i], static_cast<unsigned long long>(usbkey::unit_offset(h, i)));
  }
  std::printf("pin retries left: %u of %u\n", h.pin_retries_left, h.pin_retries_max);
  std::printf("unlock retries left: %u of %u\n", h.unlock_retries_left, h.unlock_retries_max);
  std::printf("question: %s\n", h.question_length ? h.question : "(none)");
  std::printf("secure area: %s\n", h.open ? "open" : "closed");
  if (h.selected == usbkey::kNoUnit)
    std::printf("selected unit: none\n");
  else
    std::printf("selected unit: %u\n", h.selected);
  return 0;
}

// Clears the same state a device power cycle does. Retry counters and fault settings stay.
int replug(const char* path) {
  usbkey::Header h;
  int fd = open_image(path, O_RDWR, h);
  if (fd < 0) return 1;
  usbkey::power_cycle(h);
  bool ok = usbkey::write_header(fd, h);
  close(fd);
  return ok ? 0 : 1;
}

// Export writes the unit's bytes into FILE, stopping early where the image file ends. Import
// writes FILE from the unit's first byte, and sectors beyond the file's end keep their old
// contents.
int copy_unit(const char* path, const char* unit_text, const char* file, bool to_image) {
  unsigned long unit;
  usbkey::Header h;
  int fd = open_image(path, to_image ? O_RDWR : O_RDONLY, h);
  if (fd < 0) return 1;
  // The unit must be below both kMaxUnits and the header's unit_count.
  if (!parse_number(unit_text, usbkey::kMaxUnits - 1, unit) || unit >= h.unit_count) {
    std::fprintf(stderr, "usbkey-sim: no unit %s\n", unit_text);
    close(fd);
    return 1;
  }
  int other = to_image ? open(file, O_RDONLY | O_CLOEXEC)
                       : open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (other < 0) {
    std::fprintf(stderr, "usbkey-sim: cannot open %s: %s\n", file, std::strerror(errno));
    close(fd);
    return 1;
  }
  off_t base = static_cast<off_t>(usbkey::unit_offset(h, static_cast<unsigned>(unit)));
  std::uint64_t size = std::uint64_t{h.unit_sectors[unit]} * 512;
  if (to_image) {
    // A file that does not fit is refused before anything is written: a
    // truncated volume would look like a good one.
    struct stat st;
    // Only regular files can be measured in advance. Other sources are checked after copying.
    if (fstat(other, &st) != 0 || (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > size)) {
      std::fprintf(stderr, "usbkey-sim: %s (%lld bytes) is larger than unit %lu (%llu bytes)\n", file,
                   static_cast<long long>(st.st_size), unit, static_cast<unsigned long long>(size));
      close(other);
      close(fd);
      return 1;
    }
  }
  std::vector<char> buf(1 << 20);
  std::uint64_t done = 0;
  bool ok = true;
  while (done < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    ssize_t n = to_image ? read(other, buf.data(), want)
                         : pread(fd, buf.data(), want, base + static_cast<off_t>(done));
    if (n < 0) {
      ok = false;
      break;
    }
    // A read of 0 marks the end of the source.
    if (n == 0) break;
    ssize_t m = to_image ? pwrite(fd, buf.data(), static_cast<std::size_t>(n), base + static_cast<off_t>(done))
                         : write(other, buf.data(), static_cast<std::size_t>(n));
    if (m != n) {
      ok = false;
      break;
    }
    done += static_cast<std::uint64_t>(n);
  }
  // Reached only when the source filled the whole unit. One more readable byte means the source
  // was larger, and the run fails with EFBIG.
  if (ok && to_image && done == size) {
    char extra;
    if (read(other, &extra, 1) > 0) {
      std::fprintf(stderr, "usbkey-sim: %s is larger than unit %lu\n", file, unit);
      ok = false;
      errno = EFBIG;
    }
  }
  // For export, a failed close of the output file fails the run.
  if (close(other) != 0) ok = false;
  close(fd);
  if (!ok) std::fprintf(stderr, "usbkey-sim: copy failed: %s\n", std::strerror(errno));
  return ok ? 0 : 1;
}

// argv[0] is the image and argv[1] the kind, followed by option/value pairs. --times accepts
// 1..255.
int fault(int argc, char** argv) {
  if (argc < 2) return usage();
  usbkey::Header h;
  std::string kind = argv[1];
  std::uint8_t k;
  if (kind == "none") k = usbkey::kFaultNone;
  else if (kind == "host") k = usbkey::kFaultHost;
  else if (kind == "driver") k = usbkey::kFaultDriver;
  else if (kind == "short") k = usbkey::kFaultShort;
  else return usage();
  std::uint8_t on = usbkey::kFaultOnAny;
  unsigned long times = 1;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--on" && value == "any") on = usbkey::kFaultOnAny;
    else if (opt == "--on" && value == "read") on = usbkey::kFaultOnRead;
    else if (opt == "--on" && value == "write") on = usbkey::kFaultOnWrite;
    else if (opt == "--times" && parse_number(value.c_str(), 255, times) && times > 0) {
    } else {
      return usage();
    }
  }
  int fd = open_image(argv[0], O_RDWR, h);
  if (fd < 0) return 1;
  h.fault_kind = k;
  h.fault_on = on;
  // "none" stores a count of 0, and take_fault then passes every command.
  h.fault_times = k == usbkey::kFaultNone ? 0 : static_cast<std::uint8_t>(times);
  bool ok = usbkey::write_header(fd, h);
  close(fd);
  return ok ? 0 : 1;
}

}  // namespace

// Every command needs at least an image argument. create and fault take variable arguments, and
// the others need an exact count.
int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "create") return create(argc - 2, argv + 2);
  if (cmd == "info" && argc == 3) return info(argv[2]);
  if (cmd == "replug" && argc == 3) return replug(argv[2]);
  if (cmd == "export" && argc == 5) return copy_unit(argv[2], argv[3], argv[4], false);
  if (cmd == "import" && argc == 5) return copy_unit(argv[2], argv[3], argv[4], true);
  if (cmd == "fault") return fault(argc - 2, argv + 2);
  return usage();
}
