// APDU transfer forms: ISO 7816, SPI, the one-sector extended form and the
// multi-sector forms of the generic, SG2280 and WXT controllers, with their
// pollers, retries and re-read requests.
#include "sdsc_internal.h"

using namespace kestrel;

namespace {

constexpr uint32_t kAnswerMax = kWXTReadLen;  // 8704

// Per-call transfer context. address is where requests are written and answers read, and type
// holds the interface nibble and the variant bits 0x70. retry relaxes the frame check from the
// second attempt on, and special selects the read lengths of the special entry points.
struct Form {
  int handle;
  uint64_t address;
  uint64_t type;
  bool longCommand;
  bool retry;
  bool special;
};

uint32_t timeoutOf(const Form& f) { return f.longCommand ? kLongApduTimeoutUs : kApduTimeoutUs; }

// Every transfer expects a secure-element answer from this process; the Form is not consulted.
PollExpect expectFor(const Form&, uint16_t frame, bool retry) {
  PollExpect e;
  e.frame = frame;
  e.pid = processId();
  e.retry = retry;
  e.secureElement = true;
  return e;
}

int IN_SDSCTransmitEx(const Form& f, const uint8_t* apdu, uint32_t n, uint8_t* out, uint32_t* outLen) {
  // Interfaces 0 and 1 both use the ISO 7816 form, and 2 uses the SPI form. The request sector
  // goes out without its leading marker, and an answer shorter than a 2-byte status word counts as
  // an I/O error.
  uint64_t iface = f.type & 0x0F;
  // The SPI payload adds its framing bytes; its commands are kept within the
  // 477 bytes of the one-sector extended form.
  if (n < 4 || n > (iface == 2 ? 477u : 480u)) return SDSC_ERR_PARAM;
  uint16_t frame = SDSCGetFrameNum();
  std::vector<uint8_t> image = buildSingleRequest(iface == 2 ? 2 : 1, apdu, n, frame, processId());
  int rc = SDSCWriteCommand(f.handle, f.address, image.data() + kMarkerLen, uint32_t(kSector - kMarkerLen));
  if (rc != SDSC_OK) return rc;
  PollExpect e = expectFor(f, frame, f.retry);
  rc = SDSCPollingSCResponse(f.handle, f.address, &e, timeoutOf(f), out, kAnswerMax, outLen, nullptr);
  if (rc == SDSC_OK && *outLen < 2) return SDSC_ERR_IO;
  return rc;
}

int SDSCPollingSCResponse500(const Form& f, const PollExpect& e, uint8_t* out, uint32_t* outLen) {
  uint32_t slice = sliceUs();
  // The poll sleeps one slice before each read, so e.g. a 60 s timeout with a 100 ms slice gives
  // 600 reads before SDSC_ERR_IO.
  uint32_t polls = timeoutOf(f) / slice;
  uint8_t sector[kSector];
  for (uint32_t i = 0; i < polls; ++i) {
    sleepUs(slice);
    uint32_t len = kSector;
    int rc = SDSCReadCommand(f.handle, f.address, 1, sector, &len);
    if (rc != SDSC_OK) return rc;
    rc = scanSector500(sector, e, out, kAnswerMax, outLen);
    if (rc != kNotReady) return rc;
  }
  return SDSC_ERR_IO;
}

int IN_SDSCTransmit500(const Form& f, const uint8_t* apdu, uint32_t n, uint8_t* out, uint32_t* outLen) {
  if (n < 4 || n > 477) return SDSC_ERR_PARAM;
  uint16_t frame = SDSCGetFrameNum();
  std::vector<uint8_t> image = buildSingleRequest(3, apdu, n, frame, processId());
  int rc = SDSCWriteCommand(f.handle, f.address, image.data() + kMarkerLen, uint32_t(kSector - kMarkerLen));
  if (rc != SDSC_OK) return rc;
  return SDSCPollingSCResponse500(f, expectFor(f, frame, f.retry), out, outLen);
}

// The multi-sector pollers share their loop: read a group of sectors, let
// the form's parser look at it, and count reads that show neither a busy
// sector nor a complete answer.
template <typename Scan>
int pollMulti(const Form& f, uint32_t readLen, unsigned sleepBefore, uint32_t polls, Scan scan) {
  std::vector<uint8_t> buf(readLen);
  // idle grows for each read that follows a read without a busy sector, so three reads showing
  // nothing in progress end the poll with SDSC_ERR_NO_ANSWER, and the caller can then send a
  // re-read request. A busy sector keeps the next read from counting, and SDSC_ERR_NO_MARKER
  // counts as nothing written yet.
  int idle = 0;
  bool previousBusy = false;
  for (uint32_t i = 0; i < polls; ++i) {
    if (sleepBefore)
      sleepUs(sleepBefore);
    else
      yieldGlobal();
    uint32_t len = readLen;
    bool busy = false;
    int rc = SDSCReadCommand(f.handle, f.address, 1, buf.data(), &len);
    if (rc == SDSC_OK) {
      rc = scan(buf.data(), readLen, &busy);
      if (rc != kNotReady) return rc;
    } else if (rc != SDSC_ERR_NO_MARKER) {
      return rc;
    }
    if (!previousBusy) ++idle;
    previousBusy = busy;
    if (idle > 2) return SDSC_ERR_NO_ANSWER;
  }
  return SDSC_ERR_IO;
}

int IN_SDSCTransmitMultiRW(const Form& f, const uint8_t* apdu, uint32_t n, uint8_t* out, uint32_t* outLen,
                           bool retry) {
  // The generic form accepts up to 4092 APDU bytes, reads 8192 bytes each poll and pauses 1 ms
  // between reads.
  if (n == 0 || n > 4092) return SDSC_ERR_PARAM;
  uint16_t frame = SDSCGetFrameNum();
  std::vector<uint8_t> image = buildMultiRWRequest(apdu, n, frame, processId());
  int rc = SDSCWriteCommand(f.handle, f.address, image.data() + kMarkerLen, uint32_t(image.size() - kMarkerLen));
  if (rc != SDSC_OK) return rc;
  PollExpect e = expectFor(f, frame, retry);
  return pollMulti(f, kGenericReadLen, 1000, timeoutOf(f) / sliceUs(), [&](const uint8_t* b, size_t l, bool* busy) {
    return scanMultiRW(b, l, e, out, kAnswerMax, outLen, busy);
  });
}

int IN_SDSCTransmitMultiRW_SG2280(const Form& f, const uint8_t* apdu, uint32_t n, uint8_t* out,
                                  uint32_t* outLen, bool retry) {
  if (n == 0 || n > 4092) return SDSC_ERR_PARAM;
  uint16_t frame = SDSCGetFrameNum();
  std::vector<uint8_t> image = buildSG2280Request(apdu, n, frame, processId());
  int rc = SDSCWriteCommand(f.handle, f.address, image.data() + kMarkerLen, uint32_t(image.size() - kMarkerLen));
  if (rc != SDSC_OK) return rc;
  PollExpect e = expectFor(f, frame, retry);
  // Special transfers read back exactly as many bytes as the request image, pausing 1 ms only when
  // that is more than a sector. Other transfers read 2560 bytes back to back and yield the
  // machine-wide semaphore between reads.
  uint32_t readLen = f.special ? uint32_t(image.size()) : kSG2280ReadLen;
  unsigned pause = (f.special && readLen > kSector) ? 1000 : 0;
  return pollMulti(f, readLen, pause, timeoutOf(f) / sliceUs(), [&](const uint8_t* b, size_t l, bool* busy) {
    return scanMultiRW_SG2280(b, l, e, out, kAnswerMax, outLen, busy);
  });
}

int IN_SDSCTransmitMultiRW_WXT(const Form& f, const uint8_t* apdu, uint32_t n, uint8_t* out, uint32_t* outLen) {
  if (n == 0 || n > 8208) return SDSC_ERR_PARAM;
  uint16_t frame = SDSCGetFrameNum();
  std::vector<uint8_t> image = buildWXTRequest(apdu, n, frame, processId());
  int rc = SDSCWriteCommand_WXT(f.handle, f.address, image.data(), uint32_t(image.size()));
  if (rc != SDSC_OK) return rc;
  PollExpect e = expectFor(f, frame, f.retry);
  // Long commands poll 360 times at 0.5 s intervals, 180 s in all; other commands poll up to 60000
  // times back to back. This loop keeps no idle count, so it ends only on an answer, an error or
  // the poll limit.
  uint32_t readLen = f.special ? uint32_t(image.size()) : kWXTReadLen;
  unsigned pause = f.longCommand ? 500000 : 0;
  uint32_t polls = f.longCommand ? 360 : 60000;
  std::vector<uint8_t> buf(readLen);
  for (uint32_t i = 0; i < polls; ++i) {
    if (pause)
      sleepUs(pause);
    else
      yieldGlobal();
    uint32_t len = readLen;
    rc = SDSCReadCommand(f.handle, f.address, 1, buf.data(), &len);
    if (rc == SDSC_ERR_NO_MARKER) continue;
    if (rc != SDSC_OK) return rc;
    rc = scanMultiRW_WXT(buf.data(), readLen, e, out, kAnswerMax, outLen);
    if (rc != kNotReady) return rc;
  }
  return SDSC_ERR_IO;
}

// Errors that a resend cannot change: bad parameters, a buffer that is too small, and an answer
// not from a secure element.
bool endsAttempts(int rc) { return rc == SDSC_ERR_PARAM || rc == SDSC_ERR_BUFFER || rc == SDSC_ERR_NOT_SE; }

int runForm(const Form& f, const uint8_t* apdu, uint32_t n, uint8_t* out, uint32_t* outLen) {
  // Within the multi-sector interface 4, variant 0x10 selects SG2280 and 0x20 selects WXT; other
  // variants use the generic form. Interfaces above 4 are rejected.
  uint64_t iface = f.type & 0x0F, variant = f.type & 0x70;
  switch (iface) {
    case 0: case 1: case 2: return IN_SDSCTransmitEx(f, apdu, n, out, outLen);
    case 3: return IN_SDSCTransmit500(f, apdu, n, out, outLen);
    case 4:
      if (variant == 0x10) return IN_SDSCTransmitMultiRW_SG2280(f, apdu, n, out, outLen, f.retry);
      if (variant == 0x20) return IN_SDSCTransmitMultiRW_WXT(f, apdu, n, out, outLen);
      return IN_SDSCTransmitMultiRW(f, apdu, n, out, outLen, f.retry);
    default: return SDSC_ERR_PARAM;
  }
}

// Holds the machine-wide semaphore for the whole exchange and reads the card's type and command
// address inside it. It copies to the caller only after releasing the semaphore. Results go
// through a local kAnswerMax buffer, so a short caller buffer yields SDSC_ERR_BUFFER together with
// the needed length.
int transmitCommon(int handle, const uint8_t* apdu, uint32_t n, int longCommand, uint8_t* response,
                   uint32_t* responseLength, bool special, bool mayResend = true) {
  if (handle < 0 || !apdu || !response || !responseLength) return SDSC_ERR_PARAM;
  std::vector<uint8_t> answer(kAnswerMax);
  uint32_t answerLen = 0;
  int rc;
  {
    GlobalSemHold hold;
    Form f{handle, 0, 0, longCommand != 0, false, special};
    rc = SDSCGetDevInfo(handle, &f.type, &f.address);
    if (rc != SDSC_OK) return rc;
    bool multi = (f.type & 0x0F) == 4;
    bool wxt = (f.type & 0x70) == 0x20;
    // Long commands switch the card to its long timeout first and back afterwards, except on WXT
    // and special transfers; the result of switching back is not checked.
    bool timeouts = f.longCommand && !wxt && !special;
    if (timeouts) {
      rc = IN_RetrySDSCSetTimeOut(handle, 1);
      if (rc != SDSC_OK) return rc;
    }
    // Up to four attempts, 0.5 s apart, each of which writes the request again; from the second
    // attempt on, the frame check is relaxed.
    const int attempts = mayResend ? kRetryAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (attempt) sleepUs(kRetryPauseUs);
      f.retry = attempt > 0;
      rc = runForm(f, apdu, n, answer.data(), &answerLen);
      if (rc == SDSC_OK || endsAttempts(rc)) break;
      // When a multi-sector poll finds nothing in progress, up to two one-byte re-read requests
      // (0x37) are sent with the relaxed frame check before the request itself is sent again. With
      // mayResend false, these re-reads are the only recovery.
      if (multi && rc == SDSC_ERR_NO_ANSWER) {
        static const uint8_t kReread[1] = {0x37};
        for (int again = 0; again < 2; ++again) {
          sleepUs(kRetryPauseUs);
          // The answer to a re-read request is the pending one, which carries
          // the frame number of the original request.
          if ((f.type & 0x70) == 0x10)
            rc = IN_SDSCTransmitMultiRW_SG2280(f, kReread, 1, answer.data(), &answerLen, true);
          else
            rc = IN_SDSCTransmitMultiRW(f, kReread, 1, answer.data(), &answerLen, true);
          if (rc == SDSC_OK || endsAttempts(rc)) break;
        }
        if (rc == SDSC_OK || endsAttempts(rc)) break;
      }
    }
    if (timeouts) IN_RetrySDSCSetTimeOut(handle, 0);
    // SDSC_ERR_NO_ANSWER only steers the retries above; it is reported to the caller as a general
    // error.
    if (rc == SDSC_ERR_NO_ANSWER) rc = SDSC_ERR_GENERAL;
  }
  if (rc != SDSC_OK) return rc;
  if (*responseLength < answerLen) {
    *responseLength = answerLen;
    return SDSC_ERR_BUFFER;
  }
  std::memcpy(response, answer.data(), answerLen);
  *responseLength = answerLen;
  return SDSC_OK;
}

int transmitSplit(int handle, const uint8_t* apdu, uint32_t n, int longCommand, uint8_t* data,
                  uint32_t* dataLength, uint16_t* statusWord, bool special) {
  if (!dataLength) return SDSC_ERR_PARAM;
  uint64_t type = 0;
  if (SDSCGetDevSCIOType(handle, &type) != SDSC_OK) return SDSC_ERR_PARAM;
  // The answer buffer is sized by form: 8704 for special or WXT transfers, 4096 for other
  // multi-sector ones and 512 otherwise.
  uint32_t capacity = special || (type & 0x70) == 0x20 ? 8704 : (type & 0x0F) == 4 ? 4096 : 512;
  std::vector<uint8_t> answer(capacity);
  uint32_t len = capacity;
  // Goes through the public entry points, so the semaphore, the retries and the buffer check of
  // transmitCommon apply.
  int rc = special ? SDSCTransmitSpecialEx(handle, apdu, n, longCommand, answer.data(), &len)
                   : SDSCTransmitEx(handle, apdu, n, longCommand, answer.data(), &len);
  if (rc != SDSC_OK) return rc;
  if (len < 2) return SDSC_ERR_IO;
  // The last two answer bytes are the big-endian status word and the rest is data, e.g. an answer
  // of 01 02 03 90 00 gives status 0x9000 and 3 data bytes. With data null, only the data length
  // is reported.
  if (statusWord) *statusWord = be16(answer.data() + len - 2);
  uint32_t need = len - 2;
  if (!data) {
    *dataLength = need;
    return SDSC_OK;
  }
  if (*dataLength < need) {
    *dataLength = need;
    return SDSC_ERR_BUFFER;
  }
  std::memcpy(data, answer.data(), need);
  *dataLength = need;
  return SDSC_OK;
}

}  // namespace

// Internal variant that lets the caller forbid resending the request.
int kestrel::transmitPacket(int handle, const uint8_t* apdu, uint32_t n, int longCommand, uint8_t* response,
                            uint32_t* responseLength, bool mayResend) {
  return transmitCommon(handle, apdu, n, longCommand, response, responseLength, false, mayResend);
}

extern "C" {

int SDSCTransmitEx(int handle, const uint8_t* apdu, uint32_t apduLength, int longCommand, uint8_t* response,
                   uint32_t* responseLength) {
  return transmitCommon(handle, apdu, apduLength, longCommand, response, responseLength, false);
}

int SDSCTransmitSpecialEx(int handle, const uint8_t* apdu, uint32_t apduLength, int longCommand,
                          uint8_t* response, uint32_t* responseLength) {
  return transmitCommon(handle, apdu, apduLength, longCommand, response, responseLength, true);
}

int SDSCTransmit(int handle, const uint8_t* apdu, uint32_t apduLength, int longCommand, uint8_t* data,
                 uint32_t* dataLength, uint16_t* statusWord) {
  return transmitSplit(handle, apdu, apduLength, longCommand, data, dataLength, statusWord, false);
}

int SDSCTransmitSpecial(int handle, const uint8_t* apdu, uint32_t apduLength, int longCommand, uint8_t* data,
                        uint32_t* dataLength, uint16_t* statusWord) {
  return transmitSplit(handle, apdu, apduLength, longCommand, data, dataLength, statusWord, true);
}

}  // extern "C"
