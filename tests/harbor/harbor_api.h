// libHarbor's interface as its callers see it, and helpers that call any
// entry point with distinct, recognisable arguments.
#pragma once

#define SKF_BOOL16 1
#define SKF_EXTENSIONS_CXX 1
#include "skf.h"

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace harbor_test {

// Memory that pointer arguments point into: zeroed, so every string is empty
// and every counter 0, in slots far enough apart for the largest structure.
struct Arena {
  static constexpr size_t kSlot = 2048;
  alignas(64) unsigned char mem[16 * kSlot];
  Arena() { std::memset(mem, 0, sizeof mem); }
};

// A value of type T that differs for every (function, position) seed and uses
// the type's whole width, so that truncation or a swap shows.
template <class T>
T distinct_value(Arena& arena, unsigned seed) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(arena.mem + (seed % 16) * Arena::kSlot + 8 * (seed / 16 % 8));
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0xA5C3F00D12345678ull ^ (0x9E3779B97F4A7C15ull * (seed + 1));
    T out;
    std::memcpy(&out, &v, sizeof out);
    return out;
  } else {
    T out;
    unsigned char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
    std::memcpy(&out, bytes, sizeof out);
    return out;
  }
}

template <class R, class... A, size_t... I>
std::tuple<A...> distinct_args_impl(R (*)(A...), Arena& arena, unsigned base, std::index_sequence<I...>) {
  return std::tuple<A...>(distinct_value<A>(arena, base + static_cast<unsigned>(I))...);
}

template <class R, class... A>
std::tuple<A...> distinct_args(R (*fn)(A...), Arena& arena, unsigned base) {
  return distinct_args_impl(fn, arena, base, std::index_sequence_for<A...>{});
}

// The object bytes of every element of a tuple, in order.
template <class Tuple>
std::vector<std::vector<unsigned char>> arg_bytes(const Tuple& t) {
  std::vector<std::vector<unsigned char>> out;
  std::apply(
      [&](const auto&... a) {
        (out.emplace_back(reinterpret_cast<const unsigned char*>(&a),
                          reinterpret_cast<const unsigned char*>(&a) + sizeof(a)),
         ...);
      },
      t);
  return out;
}

}  // namespace harbor_test
