// Answer packets of the secure element: the fuzz input is a sequence of
// packets (two-byte length, then the bytes) that the scripted element returns
// one after another, key-store requests included, served from a small
// in-memory hidden area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "sdkey_framing.h"
#include "skf.h"

namespace {

class Script : public kestrel::PacketLink {
 public:
  Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  int exchange(const uint8_t*, uint32_t, uint8_t* answer, uint32_t* answerLen) override {
    if (m_pos + 2 > m_size) return -1;
    size_t n = size_t(m_data[m_pos]) << 8 | m_data[m_pos + 1];
    m_pos += 2;
    if (n > m_size - m_pos) n = m_size - m_pos;
    if (n > *answerLen) return -1;
    std::memcpy(answer, m_data + m_pos, n);
    m_pos += n;
    *answerLen = uint32_t(n);
    return 0;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

// 64 blocks of hidden area; anything beyond fails like a card would.
class Blocks : public kestrel::BlockDevice {
 public:
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  int readBlock(uint32_t block, uint8_t* data) override {
    if (block >= 64) return -1;
    auto it = blocks.find(block);
    if (it == blocks.end())
      std::memset(data, 0, kestrel::kKeyBlock);
    else
      std::memcpy(data, it->second.data(), kestrel::kKeyBlock);
    return 0;
  }
  int writeBlock(uint32_t block, const uint8_t* data) override {
    if (block >= 64) return -1;
    blocks[block].assign(data, data + kestrel::kKeyBlock);
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // First bytes choose the APDU length (single or multi-package) and the
  // caller's buffer size.
  uint32_t apduLen = 5 + (uint32_t(data[0]) << 4);
  uint32_t capacity = 1 + (uint32_t(data[1]) << 5);
  std::vector<uint8_t> apdu(apduLen, 0x41);
  apdu[1] = data[2];
  Script script(data + 3, size - 3);
  Blocks blocks;
  std::vector<uint8_t> out(capacity);
  uint32_t outLen = 0;
  int rc = kestrel::transmitApdu(script, blocks, apdu.data(), apduLen, out.data(), capacity, &outLen);
  // A length beyond the buffer is only ever the size a too-small buffer
  // needed; a success never claims more than the buffer holds.
  if (outLen > capacity && rc != int(SAR_BUFFER_TOO_SMALL)) __builtin_trap();
  return 0;
}
