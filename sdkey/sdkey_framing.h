// Packet framing between APDUs and the secure element, and the key store the
// element reaches through key-store requests. The engine works over two small
// interfaces, so it runs unchanged over the card transport and over a
// scripted element in tests. Nothing here is exported.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrel {

constexpr uint8_t kFinal = 0xAA;
constexpr uint8_t kContinued = 0xAB;
constexpr uint8_t kKeyStore = 0x55;
constexpr uint32_t kPacketMax = 2048;
constexpr uint32_t kSinglePackageMax = 2035;
constexpr uint32_t kPackageSize = 2000;
constexpr uint32_t kGatherMax = 8192;
constexpr uint32_t kKeyBlock = 480;
constexpr uint32_t kKeyReadMax = kPacketMax - 2;  // one reply packet

// Exchanges one packet with the secure element. *answerLen holds the answer
// buffer's capacity on entry and the answer's length on return; 0 or -1.
class PacketLink {
 public:
  virtual ~PacketLink() = default;
  virtual int exchange(const uint8_t* packet, uint32_t length, uint8_t* answer, uint32_t* answerLen) = 0;
};

// 480-byte blocks of the hidden area; 0 or nonzero.
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual int readBlock(uint32_t block, uint8_t* data) = 0;
  virtual int writeBlock(uint32_t block, const uint8_t* data) = 0;
};

struct t_MultiHead {
  uint8_t mutlCmdHead[7] = {};
  uint8_t P2 = 0;
  bool isMutil = false;
};

uint8_t lrc(const uint8_t* data, size_t length);
std::vector<uint8_t> BuildSEData_V2(const uint8_t* iData, uint16_t idataLen, int type, const t_MultiHead& multihead,
                                    bool isFirst);
uint16_t GetFirstPackageLen(const uint8_t* SendData, t_MultiHead& multihead);

// Byte range of the key store in blocks.
void ConvertToSectorIndex(uint64_t offset, uint64_t length, uint64_t* firstBlock, uint64_t* lastBlock,
                          uint32_t* firstPos, uint32_t* lastPos);
int keyStoreRead(BlockDevice& blocks, uint64_t offset, uint8_t* data, uint64_t length);
int keyStoreWrite(BlockDevice& blocks, uint64_t offset, const uint8_t* data, uint64_t length);
int keyStoreFill(BlockDevice& blocks, uint8_t fill, uint64_t offset, uint64_t length);

enum KeyRequestKind { kKeyClear = 0, kKeyRead = 1, kKeyStoreBytes = 2, kKeyUnknown = -1 };
struct KeyRequest {
  int kind = kKeyUnknown;
  uint64_t offset = 0;
  uint32_t length = 0;
};
// Decodes a key-store request packet; false when it is too short to hold its
// header.
bool GetKeyOffsetLen(const uint8_t* iData, uint32_t idataLen, KeyRequest* request);

// One key-store request kind each, including the reply to the secure
// element: a read into keydata (at most kKeyReadMax bytes), a store from
// keydata, a clear to zero. Result and element answer as DoKeyRelateEX.
int DoReadKey(PacketLink& link, BlockDevice& blocks, uint8_t* keydata, uint64_t offset, uint32_t length,
              std::vector<uint8_t>* result, std::vector<uint8_t>* seAnswer);
int DoInputKey(PacketLink& link, BlockDevice& blocks, const uint8_t* keydata, uint64_t offset, uint32_t length,
               std::vector<uint8_t>* result, std::vector<uint8_t>* seAnswer);
int DoClearKey(PacketLink& link, BlockDevice& blocks, uint64_t offset, uint32_t length,
               std::vector<uint8_t>* result, std::vector<uint8_t>* seAnswer);

// Serves one key-store request: the result (at most 2048 bytes) goes to
// result, and the secure element's own answer to the reply to seAnswer.
int DoKeyRelateEX(PacketLink& link, BlockDevice& blocks, const uint8_t* iData, uint32_t nDataLen,
                  std::vector<uint8_t>* result, std::vector<uint8_t>* seAnswer);

// One APDU exchange state: the answer being gathered from pieces.
struct Exchange {
  PacketLink& link;
  BlockDevice& blocks;
  std::vector<uint8_t> gathered;
  bool isMutilRecv = false;
};

// Interprets one answer packet and continues the exchange until the answer
// is complete; the output is bounded by capacity.
int DoKeyRelate(Exchange& ex, const uint8_t* iData, uint32_t nDataLen, uint8_t* lpRes, uint32_t capacity,
                uint32_t* nResLen);

// The whole APDU exchange of transmit_apdu over a link.
int transmitApdu(PacketLink& link, BlockDevice& blocks, const uint8_t* apdu, uint32_t sendLen, uint8_t* recv,
                 uint32_t capacity, uint32_t* recvLen);

}  // namespace kestrel
