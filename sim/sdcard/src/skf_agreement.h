// SM2 key agreement for the simulated card's SKF applet (no confirmation
// step): the shared point and the session key derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sdsim::skf {

using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 64>;

// One side's view: its static and temporary private keys and temporary
// public key, the peer's static and temporary public keys. Returns the
// 16-byte key KDF(x || y || ZA || ZB), where ZA belongs to the initiator.
std::optional<std::array<std::uint8_t, 16>> sm2_agree(const Scalar& d, const Scalar& r, const Point& ownTemp,
                                                      const Point& peer, const Point& peerTemp,
                                                      std::span<const std::uint8_t> za,
                                                      std::span<const std::uint8_t> zb);

}  // namespace sdsim::skf
