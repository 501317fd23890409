// What the SKF applet of the simulated card keeps across power cycles:
// device label and authentication key, applications with their PINs,
// files, containers, key pairs and certificates. Saved to and loaded from
// one file in the simulator's state directory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "applet.h"

namespace sdsim::skf {

// A PIN is kept as the key its cryptogram is checked with (the first 16
// bytes of the SHA-1 of the zero-padded PIN), never as text.
struct Pin {
  std::array<std::uint8_t, 16> key{};
  std::uint8_t max = 0;
  std::uint8_t remain = 0;
  bool is_default = true;
};

struct File {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t read_rights = 0;
  std::uint32_t write_rights = 0;
  std::uint64_t offset = 0;  // where its bytes lie in the key store
};

struct EccPair {
  bool present = false;
  std::array<std::uint8_t, 32> d{};
  std::array<std::uint8_t, 64> pub{};
};

struct Container {
  std::uint16_t id = 0;
  std::string name;
  std::uint8_t type = 0;  // 0 empty, 1 RSA, 2 SM2
  EccPair sign, enc;
  Bytes cert[2];          // [0] encryption, [1] signing
  Bytes rsa_der;          // RSA private key (DER), when type 1
};

struct Application {
  std::uint16_t id = 0;
  std::string name;
  Pin admin, user;
  std::uint32_t create_rights = 0;
  std::vector<File> files;
  std::vector<Container> containers;
  std::uint16_t next_container = 1;

  File* file(const std::string& n);
  Container* container(const std::string& n);
  Container* container(std::uint16_t cid);
};

struct Card {
  std::string label = "SDKEY";
  std::string serial = "LUMINA-SIM-0001";
  std::array<std::uint8_t, 16> devkey{};
  std::uint8_t devauth_max = 10;
  std::uint8_t devauth_remain = 10;
  std::vector<Application> apps;
  std::uint16_t next_app = 1;
  std::uint64_t keystore_next = 0;  // first free byte of the key store

  Application* app(const std::string& n);
  Application* app(std::uint16_t aid);
};

Bytes serialize(const Card& card);
// Nullopt when the bytes are not a complete card state.
std::optional<Card> deserialize(std::span<const std::uint8_t> bytes);

}  // namespace sdsim::skf
