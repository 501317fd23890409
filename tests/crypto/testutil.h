// Hex helpers and a deterministic-but-varied input source for the crypto tests.
#pragma once

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ct {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& s) {
  if (s.size() % 2) throw std::invalid_argument("odd hex");
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

inline std::string tohex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string tohex(const Bytes& b) { return tohex(b.data(), b.size()); }

inline Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Inputs for differential tests: a seeded engine so a failure can be
// reproduced from the printed seed.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : eng_(seed) {}
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(eng_());
    return b;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(eng_() % n); }

 private:
  std::mt19937_64 eng_;
};

}  // namespace ct
