// Test doubles for the framing engine: a scripted secure element on the
// packet link and an in-memory hidden area with transfer counters.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "sdkey_framing.h"

namespace kestrel_test {

using Bytes = std::vector<uint8_t>;

inline uint8_t xorOf(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// A packet with marker, payload and LRC, as the element sends it.
inline Bytes packet(uint8_t marker, const Bytes& payload) {
  // Room for all of it first: appending to a vector whose first allocation
  // held one byte makes GCC 12 at -O3 warn falsely.
  Bytes p;
  p.reserve(payload.size() + 2);
  p.push_back(marker);
  p.insert(p.end(), payload.begin(), payload.end());
  p.push_back(xorOf(payload.data(), payload.size()));
  return p;
}

// Records every packet it receives and answers with the handler's reply.
class ScriptedElement : public kestrel::PacketLink {
 public:
  std::function<Bytes(const Bytes&)> handler;
  std::vector<Bytes> received;
  bool fail = false;

  int exchange(const uint8_t* pkt, uint32_t length, uint8_t* answer, uint32_t* answerLen) override {
    received.emplace_back(pkt, pkt + length);
    if (fail) return -1;
    Bytes reply = handler(received.back());
    if (reply.size() > *answerLen) return -1;
    if (!reply.empty()) std::memcpy(answer, reply.data(), reply.size());
    *answerLen = uint32_t(reply.size());
    return 0;
  }
};

class MemoryBlocks : public kestrel::BlockDevice {
 public:
  std::map<uint32_t, Bytes> blocks;
  std::vector<uint32_t> reads, writes;
  int failReadAt = -1;

  int readBlock(uint32_t block, uint8_t* data) override {
    reads.push_back(block);
    if (int(block) == failReadAt) return -1;
    auto it = blocks.find(block);
    if (it == blocks.end())
      std::memset(data, 0, kestrel::kKeyBlock);
    else
      std::memcpy(data, it->second.data(), kestrel::kKeyBlock);
    return 0;
  }
  int writeBlock(uint32_t block, const uint8_t* data) override {
    writes.push_back(block);
    blocks[block] = Bytes(data, data + kestrel::kKeyBlock);
    return 0;
  }
  uint8_t at(uint64_t offset) {
    auto it = blocks.find(uint32_t(offset / kestrel::kKeyBlock));
    return it == blocks.end() ? 0 : it->second[offset % kestrel::kKeyBlock];
  }
};

}  // namespace kestrel_test
