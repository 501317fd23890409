// The secure medium behind libzel, reached only through its SKF library:
// a signing key pair for authentication, an encryption key pair to which
// the platform wraps keys, and SM4 under imported session keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

using Bytes = std::vector<std::uint8_t>;

class Medium {
 public:
  Medium() = default;
  ~Medium() { close(); }
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  // Opens (creating on first use) the device, application and container
  // in the soft key directory `dir`, logged in with `pin`. 0 or an SKF code.
  unsigned open(const std::string& dir, const std::string& app, const std::string& pin);
  void close();
  bool is_open() const { return dev_ != nullptr; }

  const std::string& spm_id() const { return spm_id_; }
  const std::string& manufacturer() const { return manufacturer_; }
  const std::string& issuer() const { return issuer_; }
  const Bytes& sign_pub() const { return sign_pub_; }  // x || y
  const Bytes& enc_pub() const { return enc_pub_; }

  unsigned sign(const Bytes& msg, Bytes* sig);
  // Imports 0x04 || C1 || C3 || C2 wrapped to the encryption key.
  unsigned import_key(const Bytes& wrapped, void** key);
  unsigned ecb(void* key, bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
  void close_key(void* key);
  unsigned random(std::uint8_t* out, std::size_t len);

 private:
  unsigned make_encryption_key();
  void* dev_ = nullptr;
  void* app_ = nullptr;
  void* cont_ = nullptr;
  std::string spm_id_, manufacturer_, issuer_;
  Bytes sign_pub_, enc_pub_;
};

}  // namespace zel
