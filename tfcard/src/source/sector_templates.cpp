/*
 * Builds the constant 512-byte sectors at compile time: fsinfo fills an FSINFO sector, dir_entry
 * writes 32-byte short directory entries, and system_sector places two of them at offsets 0 and
 * 32.
 */
#include "sector_templates.h"

#include <array>

namespace {

using Sector = std::array<BYTE, 512>;

// Stores v low byte first, so 0x00017C1F becomes 1F 7C 01 00.
constexpr void put32(Sector& s, unsigned at, unsigned v) {
  for (unsigned i = 0; i < 4; ++i) s[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// The signatures sit at 0, 484 and 510, the free-cluster count at 488 and the next-free hint at
// 492; every other byte stays zero.
constexpr Sector fsinfo(unsigned free_clusters, unsigned next_free) {
  Sector s{};
  s[0] = 'R', s[1] = 'R', s[2] = 'a', s[3] = 'A';
  s[484] = 'r', s[485] = 'r', s[486] = 'A', s[487] = 'a';
  put32(s, 488, free_clusters);
  put32(s, 492, next_free);
  s[510] = 0x55, s[511] = 0xAA;
  return s;
}

// A short directory entry stamped 2020-11-02 15:00:00 (date 0x5162, time
// 0x7800) for creation, last access and last write.
constexpr void dir_entry(Sector& s, unsigned at, const char (&name)[12], BYTE attr, BYTE case_flags,
                         unsigned cluster, unsigned size) {
  for (unsigned i = 0; i < 11; ++i) s[at + i] = static_cast<BYTE>(name[i]);
  s[at + 11] = attr;
  s[at + 12] = case_flags;
  constexpr unsigned kDate = 0x5162, kTime = 0x7800;
  // Each pair is an offset within the entry and a 16-bit value. The cluster is split into a high
  // word at 20 and a low word at 26.
  const unsigned fields[][2] = {{14, kTime}, {16, kDate}, {18, kDate}, {20, cluster >> 16}, {22, kTime},
                                {24, kDate}, {26, cluster & 0xFFFF}};
  for (const auto& f : fields) {
    s[at + f[0]] = static_cast<BYTE>(f[1]);
    s[at + f[0] + 1] = static_cast<BYTE>(f[1] >> 8);
  }
  put32(s, at + 28, size);
}

constexpr Sector system_sector() {
  Sector s{};
  // Archive; name and extension flagged lower case (0x08 | 0x10).
  dir_entry(s, 0, "FILLKEY BIN", 0x20, 0x18, 4, 10486272);
  // Attribute 0x08 marks a volume label, so its cluster and size stay zero.
  dir_entry(s, 32, "CONFIG     ", 0x08, 0x00, 0, 0);
  return s;
}

}  // namespace

const BYTE citadel_send_marker[8] = {0x50, 0x53, 0x57, 0x52, 0xA1, 0xB2, 0xC3, 0xD4};
const BYTE citadel_recv_marker[8] = {0xAF, 0xAC, 0xA8, 0xAD, 0x5E, 0x4D, 0x3C, 0x2B};
// constinit requires these initialisers to be evaluated at compile time.
alignas(512) constinit const std::array<BYTE, 512> sector64_2g = fsinfo(0x00017C1F, 0x0001FFDD);
alignas(512) constinit const std::array<BYTE, 512> sector64_4g = fsinfo(0x0001FEAB, 0x00000144);
alignas(512) constinit const std::array<BYTE, 512> sector_sys = system_sector();
