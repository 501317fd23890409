// The SD key's part of the tour: lists the mounted cards through the device
// interface of libkestrel, then on each card named on the command line
// connects, exchanges APDUs with the card's test applet (an echo, a long
// answer, a key-store store and read), shows the hidden-area size and
// disconnects. Everything printed comes from the calls it makes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sdkey_interface.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* formName(uint64_t type) {
  switch (type & 0x0F) {
    case 1: return "ISO 7816, one sector per answer";
    case 2: return "SPI, one sector per answer";
    case 3: return "one-sector extended";
    case 4:
      return (type & 0x70) == 0x10 ? "MultiRW on an SG2280 controller, multi-sector"
             : (type & 0x70) == 0x20 ? "MultiRW on a WXT controller, multi-sector"
                                     : "MultiRW generic, multi-sector";
    default: return "unknown";
  }
}

Bytes command(uint8_t ins, const Bytes& data, uint8_t p1 = 0, uint8_t p2 = 0) {
  Bytes a{0x80, ins, p1, p2, uint8_t(data.size())};
  for (uint8_t b : data) a.push_back(b);
  return a;
}

int exchange(int h, const Bytes& apdu, Bytes* answer) {
  answer->assign(8192, 0);
  ULONG len = ULONG(answer->size());
  int rc = transmit_apdu(h, apdu.data(), ULONG(apdu.size()), answer->data(), &len);
  answer->resize(rc == 0 ? len : 0);
  return rc;
}

std::string sw(const Bytes& a) {
  char buf[8] = "-";
  if (a.size() >= 2) std::snprintf(buf, sizeof buf, "%02X%02X", a[a.size() - 2], a[a.size() - 1]);
  return buf;
}

bool tourCard(const char* name) {
  std::printf("card %s\n", name);
  int h = -1;
  int rc = open_device(name, &h);
  if (rc != 0) {
    std::printf("  open_device failed: 0x%08X\n", unsigned(rc));
    return false;
  }
  uint64_t type = 0;
  SDSCGetDevSCIOType(h, &type);
  std::printf("  connected, handle %d, SC I/O type 0x%02llX: %s\n", h, (unsigned long long)type, formName(type));
  bool multi = (type & 0x0F) == 4;
  bool ok = true;

  Bytes answer;
  const char text[] = "hello from the tour";
  Bytes data(text, text + sizeof text - 1);
  rc = exchange(h, command(0x01, data), &answer);
  bool same = rc == 0 && answer.size() == data.size() + 2 && std::equal(data.begin(), data.end(), answer.begin());
  std::printf("  echo of %zu bytes: result 0x%08X, %zu bytes back, SW %s, %s\n", data.size(), unsigned(rc),
              answer.size(), sw(answer).c_str(), same ? "same data" : "DIFFERENT");
  ok = ok && same;

  uint16_t n = multi ? 5000 : 470;
  rc = exchange(h, command(0x02, {}, uint8_t(n >> 8), uint8_t(n)), &answer);
  bool good = rc == 0 && answer.size() == n + 2u;
  for (uint32_t i = 0; good && i < n; ++i) good = answer[i] == uint8_t((i * 7 + (i >> 8)) & 0xFF);
  std::printf("  long answer of %u bytes%s: result 0x%08X, %zu bytes back, SW %s, %s\n", n,
              multi ? " (gathered from pieces)" : "", unsigned(rc), answer.size(), sw(answer).c_str(),
              good ? "content as expected" : "WRONG");
  ok = ok && good;

  // The applet stores bytes in the card's key store: the card sends a
  // key-store request that the library serves from the hidden area.
  Bytes store{0, 0, 0, 0, 0, 0, 0x01, 0xD6};  // offset 470, across two blocks
  for (int i = 0; i < 32; ++i) store.push_back(uint8_t(0xC0 + i));
  rc = exchange(h, command(0x11, store), &answer);
  Bytes back(32);
  int rd = sd_readKey(h, 470, back.data(), back.size());
  bool stored = rc == 0 && rd == 0 && std::equal(back.begin(), back.end(), store.begin() + 8);
  std::printf("  key-store request (store 32 bytes at offset 470): result 0x%08X, answer %zu bytes, SW %s; "
              "read back directly: %s\n",
              unsigned(rc), answer.size(), sw(answer).c_str(), stored ? "same bytes" : "DIFFERENT");
  ok = ok && stored;

  uint32_t size = 0;
  uint8_t second = 0;
  rc = SDHAGetHASize(h, &size, &second);
  std::printf("  hidden area: result 0x%08X, size %u\n", unsigned(rc), size);
  ok = ok && rc == 0;
  close_device(h);
  std::printf("  disconnected\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char> list(4096);
  ULONG len = ULONG(list.size());
  int rc = get_devlist(list.data(), &len);
  std::printf("get_devlist: result 0x%08X, %u bytes:", unsigned(rc), unsigned(len));
  for (size_t i = 0; i < len && list[i];) {
    std::printf(" %s", list.data() + i);
    i += std::strlen(list.data() + i) + 1;
  }
  std::printf("\n");
  bool ok = rc == 0;
  for (int i = 1; i < argc; ++i) ok = tourCard(argv[i]) && ok;
  return ok ? 0 : 1;
}
