// The device interface: the secure element's packet framing (final,
// continued and key-store packets with their LRC), splitting long commands
// into packages, gathering long answers, serving key-store requests from the
// hidden area, and the thin layer that binds all of it to the transport.
#include "sdkey_interface.h"
#include "sdkey_exports.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "log/LogService.h"
#include "sdkey_framing.h"
#include "transport/sdsc_internal.h"

namespace kestrel {

// XOR of every byte, 0 for an empty range; for bytes 01 02 it is 03.
uint8_t lrc(const uint8_t* data, size_t length) {
  uint8_t x = 0;
  for (size_t i = 0; i < length; ++i) x ^= data[i];
  return x;
}

std::vector<uint8_t> BuildSEData_V2(const uint8_t* iData, uint16_t idataLen, int type, const t_MultiHead& multihead,
                                    bool isFirst) {
  // Type 1 gives 0xAB, type 2 gives 0x55, and any other type gives 0xAA.
  uint8_t marker = type == 1 ? kContinued : type == 2 ? kKeyStore : kFinal;
  std::vector<uint8_t> packet;
  // Sized up front: marker, data, LRC. (Growing from one element also trips a
  // false -Warray-bounds in GCC 12 at -O3.)
  packet.reserve(size_t(idataLen) + 9);
  packet.push_back(marker);
  // A first package of a multi-package command takes its 7 head bytes from multihead and skips
  // iData's own first 7, so it is idataLen + 9 bytes long; every other packet is idataLen + 2.
  if (type == 1 && multihead.isMutil && isFirst) {
    packet.insert(packet.end(), multihead.mutlCmdHead, multihead.mutlCmdHead + 7);
    packet.insert(packet.end(), iData + 7, iData + 7 + idataLen);
  } else {
    packet.insert(packet.end(), iData, iData + idataLen);
  }
  // The LRC covers everything after the marker, so data 01 02 with marker AA gives packet AA 01 02
  // 03.
  packet.push_back(lrc(packet.data() + 1, packet.size() - 1));
  return packet;
}

// SendData[1] is the APDU's INS. Case 0xE3 reads byte 18, so SendData needs 19 bytes; with byte 18
// = 0x10 the first package length is 1992 + 16 = 2008.
uint16_t GetFirstPackageLen(const uint8_t* SendData, t_MultiHead& multihead) {
  std::memcpy(multihead.mutlCmdHead, SendData, 7);
  switch (SendData[1]) {
    case 0xA6: case 0xA8: case 0xAA: case 0xAE: case 0xB0: case 0xB2: case 0xBE: case 0xC0: case 0xC2:
      return 2022;
    case 0xE3: return uint16_t(1992 + SendData[18]);
    case 0xE9: return 2014;
    default: return 2016;
  }
}

void ConvertToSectorIndex(uint64_t offset, uint64_t length, uint64_t* firstBlock, uint64_t* lastBlock,
                          uint32_t* firstPos, uint32_t* lastPos) {
  // The range is inclusive and length must be nonzero, or last wraps. Example: offset 470, length
  // 20 gives last 489, blocks 0 to 1, firstPos 470, lastPos 9.
  uint64_t last = offset + length - 1;
  *firstBlock = offset / kKeyBlock;
  *lastBlock = last / kKeyBlock;
  *firstPos = uint32_t(offset % kKeyBlock);
  *lastPos = uint32_t(last % kKeyBlock);
}

namespace {

// Whether a byte range lies inside the 32-bit block space of the hidden area.
bool rangeOk(uint64_t offset, uint64_t length) {
  // Zero length and overflow of offset + length are refused, and the last block index must fit the
  // 32-bit block numbers of BlockDevice.
  if (length == 0 || offset > UINT64_MAX - length) return false;
  return (offset + length - 1) / kKeyBlock <= UINT32_MAX;
}

// Visits every block of a range with the part of it that the range covers.
template <typename Visit>
int forEachBlock(uint64_t offset, uint64_t length, Visit visit) {
  if (!rangeOk(offset, length)) return -1;
  uint64_t first, last;
  uint32_t firstPos, lastPos;
  ConvertToSectorIndex(offset, length, &first, &last, &firstPos, &lastPos);
  uint64_t done = 0;
  // from and to are inclusive positions in block b; done is the number of bytes already visited
  // and so the position in the caller's buffer. For offset 470, length 20: block 0 covers 470..479
  // with done 0, block 1 covers 0..9 with done 10.
  for (uint64_t b = first; b <= last; ++b) {
    uint32_t from = b == first ? firstPos : 0;
    uint32_t to = b == last ? lastPos : kKeyBlock - 1;
    // The first failing block ends the walk with -1; blocks visited before it stay written.
    if (visit(uint32_t(b), from, to, done) != 0) return -1;
    done += to - from + 1;
  }
  return 0;
}

}  // namespace

int keyStoreRead(BlockDevice& blocks, uint64_t offset, uint8_t* data, uint64_t length) {
  if (!data) return -1;
  uint8_t block[kKeyBlock];
  return forEachBlock(offset, length, [&](uint32_t b, uint32_t from, uint32_t to, uint64_t done) {
    if (blocks.readBlock(b, block) != 0) return -1;
    std::memcpy(data + done, block + from, to - from + 1);
    return 0;
  });
}

int keyStoreWrite(BlockDevice& blocks, uint64_t offset, const uint8_t* data, uint64_t length) {
  if (!data) return -1;
  uint8_t block[kKeyBlock];
  return forEachBlock(offset, length, [&](uint32_t b, uint32_t from, uint32_t to, uint64_t done) {
    // Only a partly covered block is read first, so its other bytes survive; a fully covered block
    // is overwritten without reading.
    if (from != 0 || to != kKeyBlock - 1) {
      if (blocks.readBlock(b, block) != 0) return -1;
    }
    std::memcpy(block + from, data + done, to - from + 1);
    return blocks.writeBlock(b, block);
  });
}

int keyStoreFill(BlockDevice& blocks, uint8_t fill, uint64_t offset, uint64_t length) {
  uint8_t block[kKeyBlock];
  // Same read-modify-write as keyStoreWrite, with one fill byte in place of data.
  return forEachBlock(offset, length, [&](uint32_t b, uint32_t from, uint32_t to, uint64_t) {
    if (from != 0 || to != kKeyBlock - 1) {
      if (blocks.readBlock(b, block) != 0) return -1;
    }
    std::memset(block + from, fill, to - from + 1);
    return blocks.writeBlock(b, block);
  });
}

bool GetKeyOffsetLen(const uint8_t* iData, uint32_t idataLen, KeyRequest* request) {
  // Marker, 0x80, kind, three bytes, offset (8), length (4), then LRC.
  if (idataLen < 19) return false;
  // The kind is known only when byte 1 is 0x80 and byte 2 is 0x12, 0xDB or 0xDA; offset and length
  // are decoded even for an unknown kind.
  request->kind = kKeyUnknown;
  if (iData[1] == 0x80) {
    if (iData[2] == 0x12) request->kind = kKeyRead;
    else if (iData[2] == 0xDB) request->kind = kKeyStoreBytes;
    else if (iData[2] == 0xDA) request->kind = kKeyClear;
  }
  uint64_t offset = 0;
  // Both fields are big-endian: offset from bytes 6 to 13, length from bytes 14 to 17, so 00 00 01
  // E0 gives length 480.
  for (int i = 6; i < 14; ++i) offset = offset << 8 | iData[i];
  uint32_t length = 0;
  for (int i = 14; i < 18; ++i) length = length << 8 | iData[i];
  request->offset = offset;
  request->length = length;
  return true;
}

namespace {

// Sends a reply to the secure element and takes its answer (2 … 2048 bytes).
int replyToElement(PacketLink& link, const std::vector<uint8_t>& reply, std::vector<uint8_t>* answer) {
  // The answer buffer starts at one full packet; a link failure or an answer outside 2 to 2048
  // bytes clears it and gives SAR_KEYSTORE_RELAY_ERR.
  answer->assign(kPacketMax, 0);
  uint32_t len = kPacketMax;
  if (link.exchange(reply.data(), uint32_t(reply.size()), answer->data(), &len) != 0 || len < 2 ||
      len > kPacketMax) {
    answer->clear();
    return int(SAR_KEYSTORE_RELAY_ERR);
  }
  answer->resize(len);
  return 0;
}

// Marker 0x55, status 90 00 and its LRC, 0x90 ^ 0x00 = 0x90.
const std::vector<uint8_t> kDoneReply = {kKeyStore, 0x90, 0x00, 0x90};

bool zeroLength(uint32_t length) {
  if (length != 0) return false;
  m_runlog.error("----------------keyLen ==0---------------");
  return true;
}

// Result of a read or a store: the element's marker, the offset and the
// status word the element answered the reply with, so that a refused store
// never reads as stored. A key-store packet is a new request and carries no
// status of its own.
int keyStoreResult(uint64_t offset, const std::vector<uint8_t>& seAnswer, std::vector<uint8_t>* result) {
  // Twelve bytes: [0] the element's marker, [1..8] the offset big-endian, [9..10] the status word
  // (left 00 00 when the element sent a new key-store request), [11] the LRC of the first eleven.
  result->assign(12, 0);
  (*result)[0] = seAnswer[0];
  for (int i = 0; i < 8; ++i) (*result)[1 + i] = uint8_t(offset >> (56 - 8 * i));
  if (seAnswer[0] != kKeyStore) {
    // Marker, two status bytes and an LRC need four bytes; the status word is taken from the two
    // bytes before the LRC, so answer AA 90 00 90 gives 90 00.
    if (seAnswer.size() < 4) {
      result->clear();
      m_runlog.error("[MMC] answer to the key-store reply carries no status word");
      return int(SAR_KEYSTORE_RELAY_ERR);
    }
    (*result)[9] = seAnswer[seAnswer.size() - 3];
    (*result)[10] = seAnswer[seAnswer.size() - 2];
  }
  (*result)[11] = lrc(result->data(), 11);
  return 0;
}

}  // namespace

int DoReadKey(PacketLink& link, BlockDevice& blocks, uint8_t* keydata, uint64_t offset, uint32_t length,
              std::vector<uint8_t>* result, std::vector<uint8_t>* seAnswer) {
  result->clear();
  seAnswer->clear();
  if (zeroLength(length)) return int(SAR_KEYSTORE_ZERO_LENGTH);
  // 2046 data bytes plus marker and LRC fill one 2048-byte packet, which also matches the buffer
  // DoKeyRelateEX hands in.
  if (length > kKeyReadMax) {
    m_runlog.error("[MMC] key-store read of %u bytes exceeds one reply packet", length);
    return int(SAR_READFILEERR);
  }
  if (keyStoreRead(blocks, offset, keydata, length) != 0) {
    m_runlog.error("[MMC] m_sdse.ReadKey error ");
    return int(SAR_READFILEERR);
  }
  // Reply is marker, data, then the LRC of the data alone.
  std::vector<uint8_t> reply(length + 2);
  reply[0] = kKeyStore;
  std::memcpy(reply.data() + 1, keydata, length);
  reply.back() = lrc(keydata, length);
  int rc = replyToElement(link, reply, seAnswer);
  std::fill(reply.begin(), reply.end(), 0);  // key material does not linger
  return rc != 0 ? rc : keyStoreResult(offset, *seAnswer, result);
}

int DoInputKey(PacketLink& link, BlockDevice& blocks, const uint8_t* keydata, uint64_t offset, uint32_t length,
               std::vector<uint8_t>* result, std::vector<uint8_t>* seAnswer) {
  result->clear();
  seAnswer->clear();
  if (zeroLength(length)) return int(SAR_KEYSTORE_ZERO_LENGTH);
  // The blocks are written before the element gets its done reply, so a failed write is never
  // reported to it as stored.
  if (keyStoreWrite(blocks, offset, keydata, length) != 0) {
    m_runlog.error("m_sdse.InputKey error res = %d", -1);
    return int(SAR_WRITEFILEERR);
  }
  int rc = replyToElement(link, kDoneReply, seAnswer);
  return rc != 0 ? rc : keyStoreResult(offset, *seAnswer, result);
}

int DoClearKey(PacketLink& link, BlockDevice& blocks, uint64_t offset, uint32_t length,
               std::vector<uint8_t>* result, std::vector<uint8_t>* seAnswer) {
  result->clear();
  seAnswer->clear();
  if (zeroLength(length)) return int(SAR_KEYSTORE_ZERO_LENGTH);
  uint64_t done = 0;
  while (done < length) {
    // Cleared in passes of at most 2048 bytes: length 5000 runs 2048, 2048, then 904; a block
    // straddling two passes is read and written in both.
    uint64_t step = std::min<uint64_t>(length - done, 2048);
    if (keyStoreFill(blocks, 0, offset + done, step) != 0) {
      m_runlog.error("m_sdse.InputKey error res = %d", -1);
      return int(SAR_WRITEFILEERR);
    }
    done += step;
  }
  // Unlike read and store, the result here is the element's raw answer, not the 12-byte form of
  // keyStoreResult.
  int rc = replyToElement(link, kDoneReply, seAnswer);
  if (rc == 0) *result = *seAnswer;  // the element's own answer is the result
  return rc;
}

int DoKeyRelateEX(PacketLink& link, BlockDevice& blocks, const uint8_t* iData, uint32_t nDataLen,
                  std::vector<uint8_t>* result, std::vector<uint8_t>* seAnswer) {
  result->clear();
  seAnswer->clear();
  KeyRequest req;
  // A short packet or an unknown kind is refused before any block is touched.
  if (!GetKeyOffsetLen(iData, nDataLen, &req) || req.kind == kKeyUnknown) {
    m_runlog.error("key-store request of unknown kind refused");
    return int(SAR_KEYSTORE_UNKNOWN_REQUEST);
  }
  if (m_runlog.isEnabledFor(L_DEBUG))
    m_runlog.debug("keyOffset %llu keyLen %u type %d", static_cast<unsigned long long>(req.offset), req.length,
                   req.kind);
  if (req.kind == kKeyRead) {
    // Zeroed 2048-byte buffer for the key bytes, wiped again after the call.
    std::array<uint8_t, kPacketMax> data{};
    // DoReadKey refuses a length beyond one reply packet before using data.
    int rc = DoReadKey(link, blocks, data.data(), req.offset, req.length, result, seAnswer);
    std::fill(data.begin(), data.end(), 0);
    return rc;
  }
  if (req.kind == kKeyStoreBytes) {
    // The bytes to store must lie inside the packet, before its LRC.
    if (req.length != 0 && uint64_t(18) + req.length + 1 > nDataLen) {
      // With length 4 the packet must hold 18 header bytes, 4 data bytes and an LRC: at least 23.
      m_runlog.error("m_sdse.InputKey error res = %d (request shorter than its length)", -1);
      return int(SAR_WRITEFILEERR);
    }
    return DoInputKey(link, blocks, iData + 18, req.offset, req.length, result, seAnswer);
  }
  // Only the clear kind remains here, since unknown kinds were refused above.
  return DoClearKey(link, blocks, req.offset, req.length, result, seAnswer);
}

int DoKeyRelate(Exchange& ex, const uint8_t* iData, uint32_t nDataLen, uint8_t* lpRes, uint32_t capacity,
                uint32_t* nResLen) {
  *nResLen = 0;
  // current is the packet being interpreted; each answer the element sends back replaces it and
  // the loop reads it again.
  std::vector<uint8_t> current(iData, iData + nDataLen);
  std::vector<uint8_t> result, seAnswer;
  // On a result larger than capacity nothing is copied, and *nResLen reports the length needed.
  auto output = [&](const uint8_t* data, size_t len) {
    if (len > capacity) {
      *nResLen = uint32_t(len);  // the length the caller needs
      return int(SAR_BUFFER_TOO_SMALL);
    }
    if (len) std::memcpy(lpRes, data, len);
    *nResLen = uint32_t(len);
    return 0;
  };
  // Each round trip consumes one packet from the element; a card that never
  // finishes is cut off rather than followed forever.
  for (int rounds = 0; rounds < 65536; ++rounds) {
    const uint8_t* p = current.data();
    uint32_t L = uint32_t(current.size());
    // Every packet needs at least a marker and an LRC.
    if (L < 2) return int(SAR_UNKNOWNERR);
    switch (p[0]) {
      case kContinued: {
        if (L == 2) return 0;  // acknowledgement of a package
        // A piece's data is the L - 2 bytes between marker and LRC; the gathered answer is capped
        // at 8192 bytes and the gathering state is reset on overflow.
        if (ex.gathered.size() + (L - 2) > kGatherMax) {
          m_runlog.error("gathered answer exceeds %u bytes", kGatherMax);
          ex.gathered.clear();
          ex.isMutilRecv = false;
          return int(SAR_BUFFER_TOO_SMALL);
        }
        ex.gathered.insert(ex.gathered.end(), p + 1, p + L - 1);
        ex.isMutilRecv = true;
        if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("Send multi State AB00");
        // AB 00 asks for the next piece: the continued marker with the LRC of no data, 0.
        static const uint8_t kNext[2] = {kContinued, 0x00};
        std::vector<uint8_t> answer(kPacketMax);
        uint32_t len = kPacketMax;
        if (ex.link.exchange(kNext, 2, answer.data(), &len) != 0 || len < 2 || len > kPacketMax)
          return int(SAR_KEYSTORE_RELAY_ERR);
        answer.resize(len);
        current.swap(answer);
        continue;
      }
      case kFinal: {
        // The closing final packet adds its piece and the whole gathered answer is output;
        // gathering state is reset whatever output returns.
        if (ex.isMutilRecv) {
          if (ex.gathered.size() + (L - 2) > kGatherMax) {
            ex.gathered.clear();
            ex.isMutilRecv = false;
            return int(SAR_BUFFER_TOO_SMALL);
          }
          ex.gathered.insert(ex.gathered.end(), p + 1, p + L - 1);
          int rc = output(ex.gathered.data(), ex.gathered.size());
          ex.gathered.clear();
          ex.isMutilRecv = false;
          return rc;
        }
        // A lone final packet loses its marker and LRC: AA 90 00 90 outputs 90 00.
        return output(p + 1, L - 2);
      }
      case kKeyStore: {
        // A failed request keeps its own code: a failed read
        // SAR_READFILEERR, a failed store or clear SAR_WRITEFILEERR.
        int rc = DoKeyRelateEX(ex.link, ex.blocks, p, L, &result, &seAnswer);
        if (rc != 0) return rc;
        // An answer to the reply that is itself a key-store packet continues the exchange; a bare
        // two-byte one (marker and LRC) ends it with nothing output.
        if (seAnswer.size() >= 1 && seAnswer[0] == kKeyStore) {
          if (seAnswer.size() == 2) return 0;
          // The element asks for more: serve its new request, not our result.
          current = seAnswer;
          continue;
        }
        // For a read or store this outputs the ten bytes of offset and status; for a clear, the
        // element's answer without its marker and LRC.
        return output(result.data() + 1, result.size() - 2);
      }
      default:
        return int(SAR_UNKNOWNERR);
    }
  }
  // Reached only after 65536 rounds without a final answer.
  return int(SAR_TRANSMIT_ERR);
}

int transmitApdu(PacketLink& link, BlockDevice& blocks, const uint8_t* apdu, uint32_t sendLen, uint8_t* recv,
                 uint32_t capacity, uint32_t* recvLen) {
  // Fresh gathering state for each APDU; the one answer buffer below is reused by every packet
  // sent.
  Exchange ex{link, blocks, {}, false};
  std::vector<uint8_t> answer(kPacketMax);
  auto send = [&](const std::vector<uint8_t>& packet, uint32_t* answerLen) {
    *answerLen = kPacketMax;
    if (m_runlog.isEnabledFor(L_DEBUG))
      m_runlog.debug("[MMC]>>> seCmd marker %02X length %u", packet[0], unsigned(packet.size()));
    return link.exchange(packet.data(), uint32_t(packet.size()), answer.data(), answerLen);
  };
  uint32_t answerLen = 0;
  *recvLen = 0;

  // 2035 data bytes plus marker and LRC make 2037, within one 2048-byte packet.
  if (sendLen <= kSinglePackageMax) {
    if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("--------------sigle package-------------");
    t_MultiHead head;
    std::vector<uint8_t> packet = BuildSEData_V2(apdu, uint16_t(sendLen), 0, head, false);
    // An answer of one byte or less cannot hold marker and LRC and counts as a failed transfer.
    if (send(packet, &answerLen) != 0 || answerLen <= 1) {
      m_runlog.error("TransmitData return ERROR res");
      return int(SAR_TRANSMIT_ERR);
    }
    uint32_t out = 0;
    int rc = DoKeyRelate(ex, answer.data(), answerLen, recv, capacity, &out);
    if (rc != 0) {
      // Only for a too-small buffer does the caller learn a length: the one it needs.
      if (rc == int(SAR_BUFFER_TOO_SMALL)) *recvLen = out;
      return rc;
    }
    *recvLen = out;
    if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("return ok recvLen %u", out);
    return 0;
  }

  if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("--------------multi package-------------");
  t_MultiHead head;
  head.isMutil = true;
  head.P2 = 0;
  // For the default INS the first package is 1 + 7 + 2016 + 1 = 2025 bytes.
  uint32_t first = GetFirstPackageLen(apdu, head);
  if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("iFirstPagketLen %u", first);
  if (first + 7 > sendLen) return int(SAR_INVALIDPARAMERR);  // the head promises more than the APDU holds
  uint32_t rest = sendLen - first - 7;
  // Example: sendLen 5000 with the default INS leaves 5000 - 2023 = 2977 bytes, one full 2000-byte
  // package and a tail of 977.
  uint32_t full = rest / kPackageSize, tail = rest % kPackageSize;
  uint32_t offset = 0;

  struct Package {
    std::vector<uint8_t> packet;
    bool isFirst, isTail;
  };
  std::vector<Package> packages;
  // Every package is built before any is sent, so a send failure leaves nothing half-framed.
  packages.push_back({BuildSEData_V2(apdu, uint16_t(first), 1, head, true), true, false});
  uint32_t pos = first + 7;
  for (uint32_t i = 0; i < full; ++i, pos += kPackageSize) {
    // The last full package ends the command (type 0) only when no tail follows; otherwise it is
    // continued.
    int type = (i + 1 == full && tail == 0) ? 0 : 1;
    packages.push_back({BuildSEData_V2(apdu + pos, uint16_t(kPackageSize), type, head, false), false, false});
  }
  if (tail) {
    if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("rest != 0 last package");
    packages.push_back({BuildSEData_V2(apdu + pos, uint16_t(tail), 0, head, false), false, true});
  }

  for (const Package& pkg : packages) {
    if (send(pkg.packet, &answerLen) != 0 || answerLen < 2) {
      *recvLen = 0;
      m_runlog.error("TransmitData return ERROR res");
      return int(SAR_TRANSMIT_ERR);
    }
    uint32_t out = 0;
    // Answers of successive packages are appended at recv + offset, each bounded by the capacity
    // left.
    int rc = DoKeyRelate(ex, answer.data(), answerLen, recv + offset, capacity - offset, &out);
    bool finalAnswer = answer[0] == kFinal;
    if (rc != 0) {
      *recvLen = rc == int(SAR_BUFFER_TOO_SMALL) && out ? offset + out : offset;
      return rc;
    }
    offset += out;
    if (!pkg.isTail && finalAnswer) {
      // The card finished early (or with the last full package): report
      // what it answered.
      *recvLen = offset;
      return 0;
    }
  }
  *recvLen = offset;
  return 0;
}

}  // namespace kestrel

using namespace kestrel;

namespace {

// Middle-layer state of the process.
char device_path[256];
// Handle of the device last opened, -1 when none; cleared by CloseDevice only for that handle.
int trans_dev_id = -1;
// Hidden-area size the last successful OpenDevice read, 0 after a failed one.
uint32_t device_total_size = 0;
// True until the run log has been opened; guarded by g_middleMutex like the other state here.
bool isFrist = true;
pthread_mutex_t g_middleMutex = PTHREAD_MUTEX_INITIALIZER;

// The mutex keeps two first callers from opening the log twice.
void openLogOnce() {
  pthread_mutex_lock(&g_middleMutex);
  if (isFrist) {
    m_runlog.open("./CardReader.log", "a+");
    m_runlog.setLogLevel_Ex("L_ALL");
    isFrist = false;
  }
  pthread_mutex_unlock(&g_middleMutex);
}

// One packet and its answer. The caller holds the card's device semaphore
// for the whole exchange. Only a packet that the element cannot have taken
// twice to harm may be sent again after a lost answer (see TransportLink).
int sendPacket(int handle, const uint8_t* packet, uint32_t length, uint8_t* answer, uint32_t* answerLen,
               bool mayResend) {
  // A zero-length packet or a zero-capacity answer buffer is refused before the transport is
  // touched.
  if (!packet || !answer || !answerLen || length == 0 || *answerLen == 0) return -1;
  uint32_t len = *answerLen;
  int rc = transmitPacket(handle, packet, length, 0, answer, &len, mayResend);
  // An empty answer counts as a failure like a transport error.
  if (rc != SDSC_OK || len == 0) {
    if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("[MMC] TCardDevTransmit failed %08X", unsigned(rc));
    return -1;
  }
  *answerLen = len;
  return 0;
}

// The packet link of one exchange. The first packet of an exchange that is
// a whole command (a final packet) starts afresh at the element, so sending
// it again after a lost answer is harmless. Every later packet continues a
// state the element may already have advanced (a package it appended, a
// piece it handed out, a key-store reply it took): after a lost answer it is
// not sent again and the exchange fails instead of garbling the command.
class TransportLink : public PacketLink {
 public:
  explicit TransportLink(int handle) : m_handle(handle) {}
  int exchange(const uint8_t* packet, uint32_t length, uint8_t* answer, uint32_t* answerLen) override {
    // Only the link's first packet, and only a final one, may be resent; m_packets counts packets
    // over the link's lifetime, which is one exchange.
    bool mayResend = m_packets++ == 0 && length > 0 && packet[0] == kFinal;
    return sendPacket(m_handle, packet, length, answer, answerLen, mayResend);
  }

 private:
  int m_handle;
  unsigned m_packets = 0;
};

class HiddenAreaBlocks : public BlockDevice {
 public:
  explicit HiddenAreaBlocks(int handle) : m_handle(handle) {}
  int readBlock(uint32_t block, uint8_t* data) override {
    uint32_t got = 0;
    // A short read counts as a failure, so only whole 480-byte blocks reach the key store.
    int rc = SDHAReadData(m_handle, block, kKeyBlock, data, &got);
    return rc == SDSC_OK && got == kKeyBlock ? 0 : -1;
  }
  int writeBlock(uint32_t block, const uint8_t* data) override {
    return SDHAWriteData(m_handle, block, data, kKeyBlock) == SDSC_OK ? 0 : -1;
  }

 private:
  int m_handle;
};

int listCards(char* pDevsList, ULONG* pListLen, uint32_t* count) {
  openLogOnce();
  std::vector<char> list(kMaxListLen, '\0');
  uint32_t len = uint32_t(list.size());
  // The names are gathered into a private buffer first, so the caller's buffer only ever receives
  // a complete list.
  int n = ListDevice(list.data(), &len);
  *count = n > 0 ? uint32_t(n) : 0;
  if (n <= 0) {
    *pListLen = 0;
    return 0;
  }
  // A null list is a size query: only the length is returned.
  if (!pDevsList) {
    *pListLen = len;
    return 0;
  }
  // A buffer too small gets the length needed and SAR_BUFFER_TOO_SMALL, with nothing copied.
  if (*pListLen < len) {
    *pListLen = len;
    return int(SAR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pDevsList, list.data(), len);
  *pListLen = len;
  return 0;
}

// Runs a key-store operation over a card's blocks with the card held; -1
// when the card cannot be held.
template <typename Op>
int withBlocks(int handle, Op op) {
  // The card stays held while transaction is in scope, that is for the whole operation.
  DeviceTransaction transaction(handle);
  if (transaction.status() != SDSC_OK) return -1;
  HiddenAreaBlocks blocks(handle);
  return op(blocks);
}

bool rangeArgsOk(int handle, int64_t offset, int64_t length) {
  // Rejects a negative handle or offset, a length below 1 and an offset + length above INT64_MAX.
  return handle >= 0 && offset >= 0 && length > 0 && offset <= INT64_MAX - length;
}

// SKF code for a card that cannot be held.
int holdFailure(int status) {
  // Only a parameter error of the transport maps to SAR_INVALIDPARAMERR; every other hold failure
  // reads as a transfer error.
  return status == SDSC_ERR_PARAM ? int(SAR_INVALIDPARAMERR) : int(SAR_TRANSMIT_ERR);
}

// Serves one key-store operation over the card's packet link and blocks,
// the card held, and hands its result out: lpRes holds 2048 bytes.
template <typename Serve>
int serveKeyStore(int hDev, BYTE* lpRes, uint16_t* nResLen, Serve serve) {
  *nResLen = 0;
  DeviceTransaction transaction(hDev);
  if (transaction.status() != SDSC_OK) return holdFailure(transaction.status());
  TransportLink link(hDev);
  HiddenAreaBlocks blocks(hDev);
  std::vector<uint8_t> result, seAnswer;
  int rc = serve(link, blocks, &result, &seAnswer);
  if (rc != 0) return rc;
  // A result above one packet is refused, since lpRes holds 2048 bytes; *nResLen stays 0 on every
  // failure.
  if (result.size() > kPacketMax) return int(SAR_BUFFER_TOO_SMALL);
  std::memcpy(lpRes, result.data(), result.size());
  *nResLen = uint16_t(result.size());
  return 0;
}

// A null head gives the defaults: not multi, P2 0, head bytes zero.
kestrel::t_MultiHead internalHead(const ::t_MultiHead* head) {
  kestrel::t_MultiHead h;
  if (head) {
    std::memcpy(h.mutlCmdHead, head->mutlCmdHead, sizeof h.mutlCmdHead);
    h.P2 = head->P2;
    h.isMutil = head->isMutil;
  }
  return h;
}

static_assert(sizeof(::t_MultiHead) == 9 && offsetof(::t_MultiHead, P2) == 7 &&
                  offsetof(::t_MultiHead, isMutil) == 8,
              "t_MultiHead is 9 bytes without padding");

}  // namespace

extern "C" {

int get_devlist(char* pDevsList, ULONG* pListLen) {
  // Unlike get_orgdevList, this reports failures as SKF codes, and no card at all as
  // SAR_NO_DEVICE_ERR with length 0.
  if (!pListLen) return int(SAR_INVALIDPARAMERR);
  uint32_t count = 0;
  int rc = listCards(pDevsList, pListLen, &count);
  if (rc != 0) return rc;
  if (count == 0) {
    *pListLen = 0;
    return int(SAR_NO_DEVICE_ERR);
  }
  return 0;
}

int get_orgdevList(char* pDevsList, ULONG* pListLen) {
  // Returns the number of cards, or 0 for a null length, a listing failure or a buffer too small.
  if (!pListLen) return 0;
  uint32_t count = 0;
  if (listCards(pDevsList, pListLen, &count) != 0) return 0;
  return int(count);
}

int OpenDevice(const char* name, int* devHandle) {
  // Set first so every failure path leaves -1 in *devHandle.
  if (devHandle) *devHandle = -1;
  if (!name || !devHandle) return int(SAR_INVALIDPARAMERR);
  int handle = -1;
  int rc = SDSCConnectDev(name, &handle);
  uint32_t size = 0;
  uint8_t second = 0;
  if (rc == SDSC_OK) {
    // A card that cannot tell its hidden-area size is not opened with a
    // made-up size of 0.
    {
      DeviceTransaction transaction(handle);
      // The size query runs with the card held; on failure the card is disconnected and the handle
      // dropped.
      rc = transaction.status() == SDSC_OK ? SDHAGetHASize(handle, &size, &second) : transaction.status();
    }
    if (rc != SDSC_OK) {
      m_runlog.error("OpenDevice: hidden-area size query failed %08X", unsigned(rc));
      SDSCDisconnectDev(handle);
      handle = -1;
    }
  }
  pthread_mutex_lock(&g_middleMutex);
  // The name is recorded even when opening failed, truncated to 255 characters.
  std::strncpy(device_path, name, sizeof device_path - 1);
  device_path[sizeof device_path - 1] = '\0';
  trans_dev_id = rc == SDSC_OK ? handle : -1;
  device_total_size = rc == SDSC_OK ? size : 0;
  pthread_mutex_unlock(&g_middleMutex);
  *devHandle = rc == SDSC_OK ? handle : -1;
  return rc;
}

int open_device(const char* devName, int* devHandle) {
  if (devHandle) *devHandle = -1;
  if (!devName || !devHandle) return int(SAR_INVALIDPARAMERR);
  if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("before OpenDevice devName %s", devName);
  int rc = OpenDevice(devName, devHandle);
  if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("openRes %d devHandle %d", rc, *devHandle);
  return rc;
}

int CloseDevice(int handle) {
  SDSCDisconnectDev(handle);
  pthread_mutex_lock(&g_middleMutex);
  device_path[0] = '\0';
  // Another handle opened since keeps its record; the path is cleared regardless.
  if (trans_dev_id == handle) trans_dev_id = -1;
  pthread_mutex_unlock(&g_middleMutex);
  return 0;
}

int close_device(int devHandle) { return CloseDevice(devHandle); }

int GetVersion(char* version) {
  if (!version) return -1;
  static const char kVersion[] = "00020000";
  // Copies nine bytes, the trailing NUL included.
  std::memcpy(version, kVersion, sizeof kVersion);
  return 0;
}

int ListDevice(char* list, ULONG* length) {
  // Any list buffer under 256 bytes is refused before the transport is asked.
  if (!list || !length || *length < 256) return -1;
  uint32_t count = 0;
  if (SDSCListDevs(list, length, &count) != SDSC_OK) return -1;
  return int(count);
}

int TransmitData(int handle, const BYTE* packet, ULONG length, BYTE* answer, ULONG* answerLen) {
  if (!packet || !answer || !answerLen || length == 0 || *answerLen == 0) return -1;
  DeviceTransaction transaction(handle);
  if (transaction.status() != SDSC_OK) return -1;
  // A lone packet may continue an exchange the element has already
  // advanced: it is never sent twice.
  return sendPacket(handle, packet, length, answer, answerLen, false);
}

int transmit_apdu(int hDevice, const BYTE* pSendData, ULONG SendLen, BYTE* pRecvData, ULONG* pRecvLen) {
  // Handles of 0 or below are refused here.
  if (!pSendData || !pRecvData || !pRecvLen || SendLen == 0 || hDevice <= 0) {
    m_runlog.error("transmit_apdu %d SendLen %u hDevice %d", 999, unsigned(SendLen), hDevice);
    return int(SAR_INVALIDPARAMERR);
  }
  // A capacity of 0 means the full gathered size, 8192.
  uint32_t capacity = *pRecvLen ? *pRecvLen : kGatherMax;
  if (m_runlog.isEnabledFor(L_DEBUG) && SendLen >= 4)
    m_runlog.debug("[MMC] TCardDevTransmit CLA %02X INS %02X P1 %02X P2 %02X length %u", pSendData[0],
                   pSendData[1], pSendData[2], pSendData[3], unsigned(SendLen));
  // The card is held for the whole exchange: packages of a long command,
  // pieces of a long answer and key-store requests of two threads or
  // processes never interleave.
  DeviceTransaction transaction(hDevice);
  if (transaction.status() != SDSC_OK) {
    *pRecvLen = 0;
    m_runlog.error("transmit_apdu: card %d cannot be held (%08X)", hDevice, unsigned(transaction.status()));
    return int(SAR_TRANSMIT_ERR);
  }
  TransportLink link(hDevice);
  HiddenAreaBlocks blocks(hDevice);
  uint32_t got = 0;
  int rc = transmitApdu(link, blocks, pSendData, SendLen, pRecvData, capacity, &got);
  *pRecvLen = got;
  if (m_runlog.isEnabledFor(L_DEBUG)) {
    if (got >= 2)
      m_runlog.debug("[TCardDevTransmit out]<<< result %08X length %u SW %02X%02X", unsigned(rc), got,
                     pRecvData[got - 2], pRecvData[got - 1]);
    else
      m_runlog.debug("[TCardDevTransmit out]<<< result %08X length %u", unsigned(rc), got);
  }
  return rc;
}

int ReadKey(int handle, BYTE* buffer, int64_t keyOffset, int64_t keyLen) {
  // Every failure, argument or transfer, is -1.
  if (!buffer || !rangeArgsOk(handle, keyOffset, keyLen)) return -1;
  return withBlocks(handle, [&](BlockDevice& blocks) {
    return keyStoreRead(blocks, uint64_t(keyOffset), buffer, uint64_t(keyLen));
  });
}

// Held for the whole request, so that the read-modify-write of a block is
// not mixed with another user of the card.
int WriteKey(int handle, const BYTE* buffer, int64_t keyOffset, int64_t keyLen) {
  if (!buffer || !rangeArgsOk(handle, keyOffset, keyLen)) return -1;
  return withBlocks(handle, [&](BlockDevice& blocks) {
    return keyStoreWrite(blocks, uint64_t(keyOffset), buffer, uint64_t(keyLen));
  });
}

int ClearKey(int handle, BYTE fill, int64_t keyOffset, int64_t keyLen) {
  if (!rangeArgsOk(handle, keyOffset, keyLen)) return -1;
  return withBlocks(handle, [&](BlockDevice& blocks) {
    return keyStoreFill(blocks, fill, uint64_t(keyOffset), uint64_t(keyLen));
  });
}

int sd_readKey(int hDev, uint64_t keyOffset, BYTE* pKeydata, uint64_t keyLen) {
  // The three handle tests together refuse any handle of 0 or below.
  if (hDev == 0 || hDev == -1 || hDev < 0 || !pKeydata || keyLen == 0) return int(SAR_INVALIDPARAMERR);
  if (m_runlog.isEnabledFor(L_DEBUG)) m_runlog.debug("sd_readKey %d", 1307);
  // Values above INT64_MAX cannot pass to ReadKey's signed interface and fail as a read error.
  if (keyOffset > uint64_t(INT64_MAX) || keyLen > uint64_t(INT64_MAX)) return int(SAR_READFILEERR);
  return ReadKey(hDev, pKeydata, int64_t(keyOffset), int64_t(keyLen)) == 0 ? 0 : int(SAR_READFILEERR);
}

int sd_writeKey(int hDev, uint64_t keyOffset, const BYTE* pKeydata, uint64_t keyLen) {
  if (hDev == 0 || hDev == -1 || hDev < 0 || !pKeydata || keyLen == 0) return int(SAR_INVALIDPARAMERR);
  if (keyOffset > uint64_t(INT64_MAX) || keyLen > uint64_t(INT64_MAX)) return int(SAR_WRITEFILEERR);
  return WriteKey(hDev, pKeydata, int64_t(keyOffset), int64_t(keyLen)) == 0 ? 0 : int(SAR_WRITEFILEERR);
}

int ConvertToSectorIndex(int64_t keyOffset, int64_t keyLen, int64_t* firstBlock, int64_t* lastBlock, int* firstPos,
                         int* lastPos) {
  // Handle 0 is passed only to satisfy the handle test of rangeArgsOk.
  if (!firstBlock || !lastBlock || !firstPos || !lastPos || !rangeArgsOk(0, keyOffset, keyLen)) return -1;
  uint64_t first = 0, last = 0;
  uint32_t from = 0, to = 0;
  kestrel::ConvertToSectorIndex(uint64_t(keyOffset), uint64_t(keyLen), &first, &last, &from, &to);
  *firstBlock = int64_t(first);
  *lastBlock = int64_t(last);
  *firstPos = int(from);
  *lastPos = int(to);
  return 0;
}

int GetKeyOffsetLen(const BYTE* iData, uint16_t idataLen, uint64_t* keyOffset, uint32_t* keyLen, int* type) {
  if (!iData || !keyOffset || !keyLen || !type) return -1;
  KeyRequest request;
  // Returns 0 with *type -1 for a request of unknown kind.
  if (!kestrel::GetKeyOffsetLen(iData, idataLen, &request)) return -1;
  *keyOffset = request.offset;
  *keyLen = request.length;
  *type = request.kind;
  return 0;
}

// The multihead argument is ignored.
int DoKeyRelateEX(int hDev, const BYTE* iData, int nDataLen, BYTE* lpRes, uint16_t* nResLen, ::t_MultiHead*) {
  if (!iData || nDataLen < 1 || !lpRes || !nResLen) return int(SAR_INVALIDPARAMERR);
  return serveKeyStore(hDev, lpRes, nResLen, [&](PacketLink& link, BlockDevice& blocks, auto* result, auto* se) {
    return kestrel::DoKeyRelateEX(link, blocks, iData, uint32_t(nDataLen), result, se);
  });
}

int DoReadKey(int hDev, BYTE* pKeydata, uint64_t keyOffset, uint32_t keyLen, BYTE* lpRes, uint16_t* nResLen,
              ::t_MultiHead*) {
  if (!pKeydata || !lpRes || !nResLen) return int(SAR_INVALIDPARAMERR);
  return serveKeyStore(hDev, lpRes, nResLen, [&](PacketLink& link, BlockDevice& blocks, auto* result, auto* se) {
    return kestrel::DoReadKey(link, blocks, pKeydata, keyOffset, keyLen, result, se);
  });
}

int DoInputKey(int hDev, const BYTE* pKeydata, uint64_t keyOffset, uint32_t keyLen, BYTE* lpRes,
               uint16_t* nResLen, ::t_MultiHead*) {
  if (!pKeydata || !lpRes || !nResLen) return int(SAR_INVALIDPARAMERR);
  return serveKeyStore(hDev, lpRes, nResLen, [&](PacketLink& link, BlockDevice& blocks, auto* result, auto* se) {
    return kestrel::DoInputKey(link, blocks, pKeydata, keyOffset, keyLen, result, se);
  });
}

int DoClearKey(int hDev, uint64_t keyOffset, uint32_t keyLen, BYTE* lpRes, uint16_t* nResLen, ::t_MultiHead*) {
  if (!lpRes || !nResLen) return int(SAR_INVALIDPARAMERR);
  return serveKeyStore(hDev, lpRes, nResLen, [&](PacketLink& link, BlockDevice& blocks, auto* result, auto* se) {
    return kestrel::DoClearKey(link, blocks, keyOffset, keyLen, result, se);
  });
}

int DoKeyRelate(int hDev, const BYTE* iData, int nDataLen, BYTE* lpRes, uint16_t* nResLen, ::t_MultiHead*) {
  if (!iData || nDataLen < 1 || !lpRes || !nResLen) return int(SAR_INVALIDPARAMERR);
  // As in transmit_apdu, a capacity of 0 stands for 8192.
  uint32_t capacity = *nResLen ? *nResLen : kGatherMax;
  *nResLen = 0;
  DeviceTransaction transaction(hDev);
  if (transaction.status() != SDSC_OK) return holdFailure(transaction.status());
  TransportLink link(hDev);
  HiddenAreaBlocks blocks(hDev);
  Exchange ex{link, blocks, {}, false};
  uint32_t out = 0;
  int rc = kestrel::DoKeyRelate(ex, iData, uint32_t(nDataLen), lpRes, capacity, &out);
  *nResLen = rc == 0 || rc == int(SAR_BUFFER_TOO_SMALL) ? uint16_t(out) : 0;
  return rc;
}

int BuildSEData_V2(const BYTE* iData, uint16_t idataLen, BYTE* oData, uint16_t* odataLen, int type,
                   const ::t_MultiHead* multihead, bool isFirst) {
  if (!iData || !oData || !odataLen) return -1;
  kestrel::t_MultiHead head = internalHead(multihead);
  // Refused before iData is read when the packet cannot state its length.
  uint32_t size = idataLen + (type == 1 && head.isMutil && isFirst ? 9u : 2u);
  if (size > UINT16_MAX) return -1;
  std::vector<uint8_t> packet = kestrel::BuildSEData_V2(iData, idataLen, type, head, isFirst);
  std::memcpy(oData, packet.data(), packet.size());
  *odataLen = uint16_t(packet.size());
  return 0;
}

int GetFirstPackageLen(const BYTE* SendData, uint16_t* recvLen, ::t_MultiHead* multihead) {
  if (!SendData || !recvLen || !multihead) return -1;
  kestrel::t_MultiHead head = internalHead(multihead);
  *recvLen = kestrel::GetFirstPackageLen(SendData, head);
  // Only the head bytes are copied back; P2 and isMutil keep the caller's values.
  std::memcpy(multihead->mutlCmdHead, head.mutlCmdHead, sizeof multihead->mutlCmdHead);
  return 0;
}

// Writes value big-endian in 1, 2 or 4 bytes; 0x1234 with width 2 gives 12 34, and width 1 keeps
// only the low byte.
int big_intToByte(ULONG value, int width, BYTE* out) {
  if (!out || (width != 1 && width != 2 && width != 4)) return -1;
  for (int i = 0; i < width; ++i) out[i] = BYTE(value >> (8 * (width - 1 - i)));
  return 0;
}

// Reads 1, 2 or 4 big-endian bytes; a null pointer or any other width gives 0.
ULONG big_bytesToInt(const BYTE* bytes, int width) {
  if (!bytes || (width != 1 && width != 2 && width != 4)) return 0;
  ULONG v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | bytes[i];
  return v;
}

}  // extern "C"
