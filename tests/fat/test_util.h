// Helpers shared by the FAT layer tests: independent oracles (dosfstools,
// mtools, glibc iconv) and small wrappers over the layer.
#pragma once

#include <cstdint>
#include <ostream>
#include <map>
#include <optional>
#include <string>

#include "host_util.h"

extern "C" {
#include "fat_volume.h"
}

// Layer wrappers; paths are in code page 936.
FRESULT mount_volume();
FRESULT write_file(const std::string& path, const std::string& data, BYTE mode = FA_WRITE | FA_CREATE_ALWAYS);
std::optional<std::string> read_file(const std::string& path, FRESULT* res = nullptr);
// Every file (content) and directory (marked "<dir>") below dir, keyed by
// UTF-8 path relative to it.
std::map<std::string, std::string> walk(const std::string& dir, FRESULT* res = nullptr);

const char* fr_str(FRESULT r);

inline void PrintTo(FRESULT r, std::ostream* os) { *os << fr_str(r); }
