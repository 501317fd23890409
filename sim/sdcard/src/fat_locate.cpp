/*
 * Finds where the command file's data begins inside a raw FAT16 or FAT32 disk image, reading the
 * image only through the caller's 512-byte sector callback. locate_command_file parses a boot
 * sector at sector 0, or else at the first MBR partition, into a Bpb, whose helpers give where the
 * FAT, the root directory and the data region start. It then lists the root directory's sectors
 * and scans their 32-byte entries, joining long-name pieces as it goes. On a match it reports the
 * first cluster's byte offset, the file size and whether the FAT chain runs through consecutive
 * clusters. Any failure returns nullopt, with the reason in *error when error is non-null.
 */
#include "fat_locate.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace sdsim {
namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Geometry of one FAT volume, in 512-byte sectors counted from the start of the image. Example
// FAT16 volume: start 0, 4 reserved sectors, 2 FATs of 200 sectors and 512 root entries put the
// FAT at 4, the root at 404 and the data at 404 + 32 = 436.
struct Bpb {
  std::uint64_t start = 0;  // volume start sector
  unsigned spc = 0, reserved = 0, fats = 0, root_entries = 0;
  std::uint32_t fat_size = 0, total = 0, root_cluster = 0;
  bool fat32 = false;
  std::uint64_t fat_start() const { return start + reserved; }
  std::uint64_t root_start() const { return fat_start() + static_cast<std::uint64_t>(fats) * fat_size; }
  std::uint64_t data_start() const { return root_start() + (fat32 ? 0 : (root_entries * 32 + 511) / 512); }
};

// Accepts only 512-byte sectors with the boot signature and a power-of-two cluster size. A
// non-zero 16-bit FAT size marks FAT16, which must have root entries; FAT32 needs a FAT size and a
// root cluster of at least 2.
bool parse_bpb(const std::uint8_t* s, std::uint64_t start, Bpb& b) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  if (le16(s + 11) != 512) return false;
  b.start = start;
  b.spc = s[13];
  b.reserved = le16(s + 14);
  b.fats = s[16];
  b.root_entries = le16(s + 17);
  const unsigned fatsz16 = le16(s + 22);
  b.total = le16(s + 19) ? le16(s + 19) : le32(s + 32);
  if (b.spc == 0 || (b.spc & (b.spc - 1)) != 0 || b.fats == 0 || b.reserved == 0) return false;
  if (fatsz16 != 0) {
    b.fat32 = false;
    b.fat_size = fatsz16;
    if (b.root_entries == 0) return false;
  } else {
    b.fat32 = true;
    b.fat_size = le32(s + 36);
    b.root_cluster = le32(s + 44);
    if (b.fat_size == 0 || b.root_cluster < 2) return false;
  }
  return true;
}

bool name_is_command_file(const std::string& name) {
  static const char want[] = "MERIDIAN.CRD";
  if (name.size() != 12) return false;
  for (std::size_t i = 0; i < 12; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != want[i]) return false;
  return true;
}

// Rebuilds the 8.3 name from the space-padded base and extension fields; with no extension the
// base comes back alone, without a dot.
std::string short_name(const std::uint8_t* e) {
  std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

}  // namespace

std::optional<CommandFileLocation> locate_command_file(
    const std::function<bool(std::uint64_t, std::uint8_t*)>& read_sector, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<CommandFileLocation> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::uint8_t s[512];
  if (!read_sector(0, s)) return fail("cannot read sector 0");
  Bpb b;
  std::string how;
  // A volume at sector 0 is tried first; only if that fails is sector 0 read as an MBR.
  if (parse_bpb(s, 0, b)) {
    how = "volume at sector 0";
  } else {
    if (s[510] != 0x55 || s[511] != 0xAA) return fail("no boot signature in sector 0");
    // Start sector of the first partition table entry; zero means the slot is unused.
    const std::uint32_t start = le32(s + 446 + 8);
    if (start == 0 || !read_sector(start, s) || !parse_bpb(s, start, b))
      return fail("first partition holds no FAT volume");
    how = "volume in the first partition";
  }
  how += b.fat32 ? ", FAT32" : ", FAT16";

  // Reads the FAT entry of cluster c into next: 2 bytes per entry on FAT16, 4 on FAT32 with the
  // top four bits masked off. Cluster 300 on FAT16 sits at byte 600, that is sector fat_start() +
  // 1, offset 88.
  auto fat_entry = [&](std::uint32_t c, std::uint32_t& next) {
    std::uint8_t f[512];
    const std::uint64_t byte = static_cast<std::uint64_t>(c) * (b.fat32 ? 4 : 2);
    if (!read_sector(b.fat_start() + byte / 512, f)) return false;
    next = b.fat32 ? (le32(f + byte % 512) & 0x0FFFFFFF) : le16(f + byte % 512);
    return true;
  };
  const std::uint32_t eoc = b.fat32 ? 0x0FFFFFF8 : 0xFFF8;

  // The root directory's sectors.
  std::vector<std::uint64_t> dir;
  if (b.fat32) {
    std::uint32_t c = b.root_cluster;
    // guard stops the walk after 4096 clusters, so a looping chain cannot run forever.
    for (int guard = 0; c >= 2 && c < eoc && guard < 4096; ++guard) {
      for (unsigned i = 0; i < b.spc; ++i) dir.push_back(b.data_start() + static_cast<std::uint64_t>(c - 2) * b.spc + i);
      if (!fat_entry(c, c)) return fail("cannot read the FAT");
    }
  } else {
    for (std::uint64_t i = 0; i < (b.root_entries * 32 + 511) / 512; ++i) dir.push_back(b.root_start() + i);
  }

  std::u16string lfn;  // long name collected from the entries before
  for (std::uint64_t sector : dir) {
    if (!read_sector(sector, s)) return fail("cannot read the root directory");
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* e = s + 32 * i;
      // Each sector holds 16 entries; a first byte of 0 ends the directory, so no later sector is
      // read.
      if (e[0] == 0x00) return fail("no MERIDIAN.CRD in the root directory");
      // 0xE5 marks a deleted entry, which also drops any long name collected before it.
      if (e[0] == 0xE5) { lfn.clear(); continue; }
      if (e[11] == 0x0F) {
        std::u16string part;
        // Offsets of the thirteen UTF-16 characters in a long-name entry; 0 or 0xFFFF ends the
        // name early.
        static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int p : pos) {
          const char16_t ch = static_cast<char16_t>(le16(e + p));
          if (ch == 0 || ch == 0xFFFF) break;
          part.push_back(ch);
        }
        if (e[0] & 0x40) lfn = part;  // last entry comes first
        else lfn = part + lfn;
        continue;
      }
      if (e[11] & 0x08) { lfn.clear(); continue; }  // volume label
      std::string lname;
      bool ascii = true;
      for (char16_t ch : lfn) {
        if (ch > 0x7F) ascii = false;
        lname.push_back(static_cast<char>(ch));
      }
      // When a long name is present only it is compared, so an entry whose short alias alone
      // matches is skipped; a long name with any character above 0x7F never matches.
      const bool match = (ascii && !lfn.empty() && name_is_command_file(lname)) ||
                         (lfn.empty() && name_is_command_file(short_name(e)));
      lfn.clear();
      if (!match) continue;
      // The first cluster's low half is at offset 26; FAT32 adds a high half from offset 20.
      std::uint32_t cluster = le16(e + 26);
      if (b.fat32) cluster |= static_cast<std::uint32_t>(le16(e + 20)) << 16;
      if (cluster < 2) return fail("MERIDIAN.CRD has no cluster");
      CommandFileLocation loc;
      loc.file_size = le32(e + 28);
      // Cluster 2 opens the data region: cluster 5 with 4 sectors per cluster and data at 436
      // starts at sector 448, byte 229376.
      loc.byte_offset = (b.data_start() + static_cast<std::uint64_t>(cluster - 2) * b.spc) * 512;
      // Follow the chain to tell whether the file is one run of clusters.
      std::uint32_t c = cluster, next = 0;
      // Clusters the size needs: with 4 sectors per cluster a 5000-byte file needs (5000 + 2047) /
      // 2048 = 3, checked by two FAT lookups. A zero size does no lookup and stays contiguous.
      const std::uint64_t clusters = (loc.file_size + b.spc * 512 - 1) / (b.spc * 512);
      for (std::uint64_t k = 1; k < clusters; ++k) {
        if (!fat_entry(c, next)) return fail("cannot read the FAT");
        if (next != c + 1) { loc.contiguous = false; break; }
        c = next;
      }
      loc.how = how + (lname.empty() ? ", short name" : ", long name " + lname + " alias " + short_name(e));
      return loc;
    }
  }
  return fail("no MERIDIAN.CRD in the root directory");
}

}  // namespace sdsim
