// Pure pieces of the transport: answer parsing of every poller, request
// images of the multi-sector forms, the mount-line parser and the FAT walk to
// the command file. They touch no descriptor, so they can be tested and fuzzed
// on their own.
#include <cctype>
#include <strings.h>

#include "sdsc_internal.h"

namespace kestrel {

namespace {

// Nibbles 0 and 2 both map to interface 1, 1 to 2, 3 to 3 and 6 to 4; any other nibble takes the
// caller's fallback.
uint64_t mapNibble(uint8_t n, uint64_t other) {
  switch (n) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 1;
    case 3: return 3;
    case 6: return 4;
    default: return other;
  }
}

// Secure-element, process and frame checks common to every APDU answer.
int checkOrigin(const uint8_t* sector, const PollExpect& expect) {
  // The frame number at 22 is checked only on first attempts, so a retry or re-read accepts an
  // answer that still carries the frame of the earlier request. The process id at 24 is compared
  // in host byte order.
  if (expect.secureElement && !(sector[18] & 0x80)) return SDSC_ERR_NOT_SE;
  if (hostU32(sector + 24) != expect.pid) return SDSC_ERR_FOREIGN;
  if (!expect.retry && be16(sector + 22) != expect.frame) return SDSC_ERR_FOREIGN;
  return SDSC_OK;
}

}  // namespace

// Unlike command answers, without bit 7 nibbles 0 and 2 give interface 0, and bits 0x70 pass
// through. Example: flags 0x93 give 3 | 0x10 = 0x13, flags 0x02 give 0, flags 0x82 give 1.
uint64_t mapCardStateType(uint8_t flags) {
  uint8_t n = flags & 0x0F;
  uint64_t iface;
  if (flags & 0x80)
    iface = mapNibble(n, 0);
  else
    iface = (n == 0 || n == 2) ? 0 : mapNibble(n, 0);
  return iface | (flags & 0x70);
}

uint64_t mapAnswerType(uint8_t flags, bool secureElementRequest) {
  uint8_t n = flags & 0x0F;
  uint64_t other = (secureElementRequest || (flags & 0x80)) ? 1 : 0;
  return mapNibble(n, other) | (flags & 0x70);
}

// Answer sector layout: flags at 18, state at 19, a big-endian data length at 20 and data from 32,
// so at most 480 bytes fit. State 0xC1 has its own code; any other nonzero state becomes
// SDSC_ERR_STATE_BASE plus the state.
int scanSingleSector(const uint8_t* s, const PollExpect& expect, uint8_t* out, uint32_t capacity,
                     uint32_t* outLen, uint64_t* type) {
  uint8_t state = s[19];
  if (state == kStateBusy) return kNotReady;
  if (state != 0) return state == 0xC1 ? SDSC_ERR_C1 : SDSC_ERR_STATE_BASE + state;
  int rc = checkOrigin(s, expect);
  if (rc != SDSC_OK) return rc;
  if (type) *type = mapAnswerType(s[18], expect.secureElement);
  uint32_t len = be16(s + 20);
  if (len > kSingleDataMax) return SDSC_ERR_GENERAL;  // more than the sector holds
  *outLen = len;
  if (len > capacity) return SDSC_ERR_BUFFER;
  if (len) std::memcpy(out, s + 32, len);
  return SDSC_OK;
}

// The extended form's data follows a 0x9F byte at 32 and a length at 33, which leaves 477 bytes. A
// sector without the 0x9F byte is read again.
int scanSector500(const uint8_t* s, const PollExpect& expect, uint8_t* out, uint32_t capacity,
                  uint32_t* outLen) {
  uint8_t state = s[19];
  if (state == kStateBusy) return kNotReady;
  if (state != 0) return SDSC_ERR_STATE_BASE + state;
  if (s[32] != 0x9F) return kNotReady;
  int rc = checkOrigin(s, expect);
  if (rc != SDSC_OK) return rc;
  uint32_t len = be16(s + 33);
  if (len > kSector - 35) return SDSC_ERR_GENERAL;
  *outLen = len;
  if (len > capacity) return SDSC_ERR_BUFFER;
  if (len) std::memcpy(out, s + 35, len);
  return SDSC_OK;
}

// The first part is the sector with 0x9F at 256 and the data length at 257. The part count also
// counts that 3-byte prefix, so the first part carries 253 data bytes, and part k (its number at
// byte 20) lands at 256*(k-1)-3. Example: total 600 gives 3 parts, copied as 253, then 256 at 253,
// then 91 at 509. Continuation sectors met before the first part are skipped, and each call starts
// the assembly over.
int scanMultiRW(const uint8_t* buf, size_t len, const PollExpect& expect, uint8_t* out, uint32_t capacity,
                uint32_t* outLen, bool* busy) {
  size_t sectors = len / kSector;
  bool first = false;
  uint32_t total = 0, parts = 0, found = 0;
  for (size_t i = 0; i < sectors; ++i) {
    const uint8_t* s = buf + i * kSector;
    uint8_t state = s[19];
    if (state == kStateBusy) {
      *busy = true;
      continue;
    }
    if (state != 0) continue;
    if (!first) {
      if (s[256] != 0x9F) continue;
      int rc = checkOrigin(s, expect);
      if (rc != SDSC_OK) return rc;
      total = be16(s + 257);
      if (total > capacity) {
        *outLen = total;
        return SDSC_ERR_BUFFER;
      }
      parts = (total + 3 + 255) / 256;
      uint32_t take = total < 253 ? total : 253;
      std::memcpy(out, s + 259, take);
      first = true;
      found = 1;
    } else {
      if (s[20] != uint8_t(found + 1)) continue;
      uint32_t at = 256 * found - 3;
      uint32_t take = total - at < 256 ? total - at : 256;
      std::memcpy(out + at, s + 256, take);
      ++found;
    }
    if (found == parts) {
      *outLen = total;
      return SDSC_OK;
    }
  }
  return kNotReady;
}

// Only sectors with the response marker count. The first part has 0x9F at 29 and the length at 30,
// and each part carries up to 480 bytes from 32. Example: total 1000 gives 3 parts with 40 bytes
// in the last; an empty answer is one part.
int scanMultiRW_SG2280(const uint8_t* buf, size_t len, const PollExpect& expect, uint8_t* out,
                       uint32_t capacity, uint32_t* outLen, bool* busy) {
  size_t sectors = len / kSector;
  bool first = false;
  uint32_t total = 0, parts = 0, found = 0;
  for (size_t i = 0; i < sectors; ++i) {
    const uint8_t* s = buf + i * kSector;
    if (!hasMarker(s, kResponseMarker)) continue;
    uint8_t state = s[19];
    if (state == kStateBusy) {
      *busy = true;
      continue;
    }
    if (state != 0) continue;
    if (!first) {
      if (s[29] != 0x9F) continue;
      int rc = checkOrigin(s, expect);
      if (rc != SDSC_OK) return rc;
      total = be16(s + 30);
      if (total > capacity) {
        *outLen = total;
        return SDSC_ERR_BUFFER;
      }
      parts = total ? (total + 479) / 480 : 1;
      uint32_t take = total < 480 ? total : 480;
      std::memcpy(out, s + 32, take);
      first = true;
      found = 1;
    } else {
      if (s[20] != uint8_t(found + 1)) continue;
      uint32_t at = 480 * found;
      uint32_t take = total - at < 480 ? total - at : 480;
      std::memcpy(out + at, s + 32, take);
      ++found;
    }
    if (found == parts) {
      *outLen = total;
      return SDSC_OK;
    }
  }
  return kNotReady;
}

// The answer comes in one group: the first sector needs the marker, a zero state and the length at
// 30. Any other state, busy included, means read again.
int scanMultiRW_WXT(const uint8_t* buf, size_t len, const PollExpect& expect, uint8_t* out, uint32_t capacity,
                    uint32_t* outLen) {
  if (len < kSector) return kNotReady;
  if (!hasMarker(buf, kResponseMarker)) return kNotReady;
  if (buf[19] != 0) return kNotReady;
  int rc = checkOrigin(buf, expect);
  if (rc != SDSC_OK) return rc;
  uint32_t total = be16(buf + 30);
  // The answer is copied byte-exact: never more than the read holds, never
  // more than its length says.
  if (total > ((len - 32) & ~size_t(3))) return SDSC_ERR_GENERAL;
  *outLen = total;
  if (total > capacity) return SDSC_ERR_BUFFER;
  const uint8_t* data = buf + 32;
  // Bytes are reversed within each 4-byte group, matching IN_SDSCInt2CharLittle on the request
  // side: output 0 comes from data 3, output 5 from data 6.
  for (uint32_t j = 0; j < total; ++j) out[j] = data[(j & ~3u) + 3 - (j & 3u)];
  return SDSC_OK;
}

// The stream is 0x9F, the big-endian value n+1 and the APDU, cut into 256-byte parts at offset 256
// of successive sectors, with at least two sectors. Each sector carries the marker, 0x01 and 0xC0
// at 16, a field at 20, the frame at 22 and the process id at 24.
std::vector<uint8_t> buildMultiRWRequest(const uint8_t* apdu, uint32_t n, uint16_t frame, uint32_t pid) {
  std::vector<uint8_t> stream;
  stream.reserve(n + 3);
  stream.push_back(0x9F);
  stream.push_back(uint8_t((n + 1) >> 8));
  stream.push_back(uint8_t(n + 1));
  stream.insert(stream.end(), apdu, apdu + n);
  uint32_t parts = (n + 4 + 255) / 256;
  uint32_t sectors = parts < 2 ? 2 : parts;
  std::vector<uint8_t> image(sectors * kSector, 0);
  for (uint32_t k = 0; k < sectors; ++k) {
    uint8_t* s = image.data() + k * kSector;
    std::memcpy(s, kRequestMarker, kMarkerLen);
    s[16] = 0x01;
    s[17] = 0xC0;
    uint32_t field;
    // With several parts the field is 0x100 on all but the last part, which gets (n+4) mod 256, or
    // 0x100 when that is zero. Example: n=300 gives 2 parts with fields 0x100 and 48, and the
    // second sector holds stream bytes 256 to 302.
    if (parts == 1)
      field = n + 4;
    else if (k + 1 < parts)
      field = 0x0100;
    else
      field = ((n + 4) & 0xFF) ? ((n + 4) & 0xFF) : 0x0100;
    putBe16(s + 20, field);
    putBe16(s + 22, frame);
    putHostU32(s + 24, pid);
    if (k < parts) {
      size_t from = size_t(k) * 256;
      size_t take = stream.size() - from < 256 ? stream.size() - from : 256;
      std::memcpy(s + 256, stream.data() + from, take);
    }
  }
  // The trailing header-only sector of a one-part request repeats the header.
  return image;
}

// With k = n mod 4, the first k prefix bytes sit just before offset 32 of every sector. The rest
// of the prefix leads a stream cut into 480-byte parts at 32. Example: n=5 gives k=1, a 7-byte
// stream, t=8, and one part with field 8 and 0x9F at 31.
std::vector<uint8_t> buildSG2280Request(const uint8_t* apdu, uint32_t n, uint16_t frame, uint32_t pid) {
  const uint8_t prefix[3] = {0x9F, uint8_t((n + 1) >> 8), uint8_t(n + 1)};
  uint32_t k = n % 4;
  std::vector<uint8_t> data(prefix + k, prefix + 3);
  data.insert(data.end(), apdu, apdu + n);
  uint32_t t = n + 4 - k;
  uint32_t parts = (t + 479) / 480;
  std::vector<uint8_t> image(parts * kSector, 0);
  for (uint32_t p = 0; p < parts; ++p) {
    uint8_t* s = image.data() + p * kSector;
    std::memcpy(s, kRequestMarker, kMarkerLen);
    s[16] = 0x01;
    s[17] = 0xC0;
    uint32_t field = (p + 1 < parts) ? 480 : t - 480 * (parts - 1);
    if (field == 0) field = 480;
    putBe16(s + 20, field);
    putBe16(s + 22, frame);
    putHostU32(s + 24, pid);
    std::memcpy(s + 32 - k, prefix, k);
    size_t from = size_t(p) * 480;
    size_t take = data.size() - from < 480 ? data.size() - from : 480;
    std::memcpy(s + 32, data.data() + from, take);
  }
  return image;
}

// Pads with 1 to 4 bytes, each equal to the pad count, so a length that is a multiple of 4 still
// gains four, and rounds the image up to whole sectors. Example: n=10 gives two 0x02 bytes, a
// length of 12 and one sector; the largest accepted n, 8208, fills 17 sectors, the WXT read
// length.
std::vector<uint8_t> buildWXTRequest(const uint8_t* apdu, uint32_t n, uint16_t frame, uint32_t pid) {
  uint32_t pad = 4 - (n % 4);
  std::vector<uint8_t> padded(apdu, apdu + n);
  padded.insert(padded.end(), pad, uint8_t(pad));
  size_t total = 32 + padded.size();
  std::vector<uint8_t> image((total + kSector - 1) / kSector * kSector, 0);
  uint8_t* s = image.data();
  std::memcpy(s, kRequestMarker, kMarkerLen);
  s[16] = 0x01;
  s[17] = 0xC0;
  putBe16(s + 22, frame);
  putHostU32(s + 24, pid);
  putBe16(s + 30, uint32_t(padded.size()));
  IN_SDSCInt2CharLittle(padded.data(), s + 32, uint32_t(padded.size()));
  return image;
}

// Byte 5 of the APDU is dropped, and the payload is zero-padded to n+3 bytes, or to 7 for n=5. The
// code is 0x46 when n=5 with a nonzero p3 (byte 4), or when bytes remain after p3 data bytes: n=9
// with p3 3 gives 0x46, n=8 with p3 3 gives 0x45.
std::vector<uint8_t> buildSpiPayload(const uint8_t* apdu, uint32_t n, uint8_t* code) {
  std::vector<uint8_t> payload;
  // Sized up front (growing from one element also trips a false
  // -Warray-bounds in GCC 12 at -O3).
  payload.reserve(size_t(n) + 8);
  payload.push_back(0xFF);
  payload.insert(payload.end(), apdu, apdu + 5);
  payload.push_back(0x00);
  if (n > 6) payload.insert(payload.end(), apdu + 6, apdu + n);
  size_t fieldLen = (n == 5) ? 7 : n + 3;
  payload.resize(fieldLen, 0);
  uint8_t p3 = apdu[4];
  *code = ((n == 5 && p3 != 0) || n > 5u + p3) ? 0x46 : 0x45;
  return payload;
}

namespace {

bool ieq(const uint8_t* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(a[i]) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Undo the octal escapes (\040 and friends) that mount tables use for blanks.
std::string unescapeMountField(const std::string& in) {
  std::string out;
  // A backslash followed by three digits becomes one byte of that octal value, e.g. \040 becomes a
  // blank; any other backslash is kept.
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(in[i + 2])) && std::isdigit(static_cast<unsigned char>(in[i + 3]))) {
      out += char((in[i + 1] - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0'));
      i += 3;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

// Example: "/dev/sdb1 on /media/my card type vfat (rw)" gives /dev/sdb1 and "/media/my card".
// Other file systems, relative paths, a comma in the device or overlong fields return false and
// leave the outputs untouched.
bool parseMountLine(const std::string& raw, std::string* device, std::string* mountPoint) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // "DEVICE on MOUNTPOINT type TYPE (OPTIONS)": the device ends at the first
  // " on ", the mount point at the last " type ", so blanks inside the mount
  // point are kept. Only the type field decides whether it is FAT.
  size_t on = line.find(" on ");
  size_t type = line.rfind(" type ");
  if (on == std::string::npos || type == std::string::npos || type < on + 4) return false;
  std::string dev = line.substr(0, on);
  std::string mnt = line.substr(on + 4, type - (on + 4));
  size_t typeStart = type + 6;
  size_t typeEnd = line.find(' ', typeStart);
  std::string fsType = line.substr(typeStart, typeEnd == std::string::npos ? std::string::npos : typeEnd - typeStart);
  for (char& c : fsType) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (fsType.find("fat") == std::string::npos && fsType.find("msdos") == std::string::npos) return false;
  dev = unescapeMountField(dev);
  mnt = unescapeMountField(mnt);
  if (dev.empty() || dev[0] != '/' || mnt.empty() || mnt[0] != '/') return false;
  if (dev.find(',') != std::string::npos) return false;  // would break the entry format
  if (dev.size() >= 4096 || mnt.size() >= 4096 - 16) return false;
  *device = dev;
  *mountPoint = mnt;
  return true;
}

// If sector 0 is not itself a FAT16 or FAT32 boot sector, it is taken as a partition table, and
// the boot sector is read at the first entry's start LBA (offset 454). Both sectors must end with
// 0x55 0xAA.
int findCommandFile(const SectorReader& read, uint64_t* cmdAddress) {
  uint8_t s[kSector];
  int rc = read(0, s);
  if (rc != SDSC_OK) return rc;
  if (s[510] != 0x55 || s[511] != 0xAA) return SDSC_ERR_GENERAL;
  uint64_t start = 0;
  bool fat16;
  if (ieq(s + 54, "FAT16", 5)) {
    fat16 = true;
  } else if (ieq(s + 82, "FAT32", 5)) {
    fat16 = false;
  } else {
    start = le32(s + 454);
    rc = read(start, s);
    if (rc != SDSC_OK) return rc;
    if (s[510] != 0x55 || s[511] != 0xAA) return SDSC_ERR_GENERAL;
    if (ieq(s + 54, "FAT16", 5))
      fat16 = true;
    else if (ieq(s + 82, "FAT32", 5))
      fat16 = false;
    else
      return SDSC_ERR_GENERAL;
  }
  uint32_t spc = s[13];
  uint32_t reserved = le16(s + 14);
  uint32_t fats = s[16];
  uint64_t fatSectors = fat16 ? le16(s + 22) : le32(s + 36);
  uint32_t rootEntries = le16(s + 17);
  uint32_t rootCluster = le32(s + 44);
  if (spc == 0) return SDSC_ERR_GENERAL;
  uint64_t fatStart = start + reserved;
  uint64_t rootStart = fatStart + uint64_t(fats) * fatSectors;
  // The FAT16 fixed root takes rootEntries/16 sectors, e.g. 32 sectors for 512 entries; the FAT32
  // root lives in the data area.
  uint64_t firstData = rootStart + (fat16 ? rootEntries / 16 : 0);

  static const char kShort[] = "MERIDIANCRD";
  char stem[8];
  std::memcpy(stem, kShort, 7);
  stem[6] = '~';
  stem[7] = '\0';

  bool aliasPending = false;
  uint32_t cluster = 0;
  bool found = false;
  // A single long-name entry (ordinal 0x41, attribute 0x0F) spelling MERIDIAN.CRD in narrow
  // characters sets aliasPending. After that, a later entry starting with MERIDI~ matches, and the
  // flag carries over to following sectors and clusters.
  auto examine = [&](const uint8_t* sector) {
    for (int e = 0; e < 16 && !found; ++e) {
      const uint8_t* d = sector + e * 32;
      if (aliasPending && ieq(d, stem, 7)) {
        found = true;
      } else if (ieq(d, kShort, 11)) {
        found = true;
      } else if (d[0] == 0x41 && d[11] == 0x0F) {
        // Offsets of the 13 UTF-16 characters of a long-name entry. Any nonzero high byte rules
        // the name out, and the 13th character is not compared.
        static const int kPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        bool narrow = true;
        char name[14];
        for (int i = 0; i < 13; ++i) {
          if (d[kPos[i] + 1] != 0) narrow = false;
          name[i] = char(d[kPos[i]]);
        }
        name[13] = '\0';
        if (narrow && ieq(reinterpret_cast<const uint8_t*>(name), "MERIDIAN.CRD", 12)) aliasPending = true;
      }
      if (found) cluster = fat16 ? le16(d + 26) : (le16(d + 26) | le16(d + 20) << 16);
    }
  };

  if (fat16) {
    for (uint32_t i = 0; i < rootEntries / 16 && !found; ++i) {
      rc = read(rootStart + i, s);
      if (rc != SDSC_OK) return rc;
      examine(s);
    }
  } else {
    uint32_t c = rootCluster;
    // A damaged FAT may loop; no root directory needs more than this many
    // clusters.
    for (uint32_t hops = 0; hops < 65536 && !found && c >= 2 && c <= 0x0FFFFFF7; ++hops) {
      uint64_t first = firstData + uint64_t(c - 2) * spc;
      for (uint32_t i = 0; i < spc && !found; ++i) {
        rc = read(first + i, s);
        if (rc != SDSC_OK) return rc;
        examine(s);
      }
      if (found) break;
      uint8_t fat[kSector];
      // A FAT sector holds 128 four-byte entries, so c=300 reads FAT sector 2 at offset 176.
      rc = read(fatStart + (c >> 7), fat);
      if (rc != SDSC_OK) return rc;
      c = le32(fat + (c & 0x7F) * 4);
    }
  }
  if (!found) return SDSC_ERR_NO_FILE;
  // Example: cluster 5, 8 sectors per cluster and first data sector 600 give (3*8+600)*512 =
  // 319488.
  if (cluster < 2) return SDSC_ERR_NO_FILE;
  *cmdAddress = (uint64_t(cluster - 2) * spc + firstData) * kSector;
  return SDSC_OK;
}

}  // namespace kestrel

extern "C" void IN_SDSCInt2CharLittle(const uint8_t* in, uint8_t* out, uint32_t length) {
  for (uint32_t g = 0; g + 4 <= length; g += 4) {
    out[g] = in[g + 3];
    out[g + 1] = in[g + 2];
    out[g + 2] = in[g + 1];
    out[g + 3] = in[g];
  }
}
