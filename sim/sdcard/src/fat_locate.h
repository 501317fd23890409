// Finds the command file inside a whole-disk FAT image (raw-device mode).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sdsim {

struct CommandFileLocation {
  std::uint64_t byte_offset = 0;   // of the file's first cluster in the image
  std::uint64_t file_size = 0;
  bool contiguous = true;          // the cluster chain is one run
  std::string how;                 // "FAT16 at sector 0, long name" etc.
};

// `read_sector(n, buf)` reads 512-byte sector n of the image; false on error.
// Looks in the root directory of a FAT16 or FAT32 volume that starts at
// sector 0 or at the first partition of an MBR partition table, for the entry
// named MERIDIAN.CRD (its short name, or a long name with any alias).
std::optional<CommandFileLocation> locate_command_file(
    const std::function<bool(std::uint64_t, std::uint8_t*)>& read_sector, std::string* error);

}  // namespace sdsim
