// Helpers for tests that drive the library against the simulated SD card.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "sdcard_fixture.h"
#include "sdkey_interface.h"

namespace kestrel_test {

using Bytes = std::vector<uint8_t>;

inline sdsim::SimOptions card(const std::string& variant, const std::string& interface) {
  sdsim::SimOptions o;
  o.variant = variant;
  o.interface = interface;
  return o;
}

// Test-applet commands (CLA 0x80), short or extended encoding by length.
inline Bytes command(uint8_t ins, const Bytes& data, uint8_t p1 = 0, uint8_t p2 = 0) {
  Bytes a{0x80, ins, p1, p2};
  if (data.size() <= 255) {
    a.push_back(uint8_t(data.size()));
  } else {
    a.push_back(0);
    a.push_back(uint8_t(data.size() >> 8));
    a.push_back(uint8_t(data.size()));
  }
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
  return b;
}

inline Bytes withStatus(Bytes data, uint8_t sw1 = 0x90, uint8_t sw2 = 0x00) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

inline Bytes be(uint64_t v, int width) {
  Bytes b;
  for (int i = width - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// One packet of the element's framing around an APDU: AA, APDU, LRC.
inline Bytes finalPacket(const Bytes& apdu) {
  Bytes p{0xAA};
  uint8_t x = 0;
  for (uint8_t b : apdu) {
    p.push_back(b);
    x ^= b;
  }
  p.push_back(x);
  return p;
}

// A connected card for the length of a scope.
class Connection {
 public:
  explicit Connection(const std::string& name) { rc = SDSCConnectDev(name.c_str(), &handle); }
  ~Connection() {
    if (handle >= 0) SDSCDisconnectDev(handle);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int rc = -1;
  int handle = -1;
};

// transmit_apdu with a full-size answer buffer.
inline int exchange(int handle, const Bytes& apdu, Bytes* answer) {
  answer->assign(8192, 0);
  ULONG len = ULONG(answer->size());
  int rc = transmit_apdu(handle, apdu.data(), ULONG(apdu.size()), answer->data(), &len);
  answer->resize(len);
  return rc;
}

// The last lines of a text (the simulator's trace on a failure).
inline std::string tailOf(const std::string& text, size_t lines) {
  size_t pos = text.size();
  while (lines-- && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos);
}

}  // namespace kestrel_test
