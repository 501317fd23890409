// The secure medium behind libzel, reached only through an SKF library:
// a signing key pair for authentication, an encryption key pair to which
// the platform wraps keys, SM4 under imported session keys, and files in
// libzel's own application.
//
// Two media: the soft key libskf_halcyon (type 6), linked, and the SD key
// libkestrel (type 1), loaded at run time with RTLD_DEEPBIND so that its SKF
// functions and the soft key's, which share their names, stay apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

using Bytes = std::vector<std::uint8_t>;

// The SKF calls libzel makes, as one table per library.
struct SkfApi;

struct MediumOptions {
  int type = 6;             // 6 soft key, 1 SD key
  std::string dir;          // soft key: key directory
  std::string library;      // SD key: the SKF library to load
  std::uint8_t dev_key[16]; // SD key: device-authentication key
};

class Medium {
 public:
  Medium() = default;
  ~Medium() { close(); }
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  // Opens (creating on first use) the device, application and container,
  // logged in with `pin`. 0 or an SKF code; ZEL_ERR_UNSUPPORTED-like
  // failures to load the library come back as SAR_NOTSUPPORTYETERR.
  unsigned open(const MediumOptions& o, const std::string& app, const std::string& pin);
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
  // A key handle for 16 clear key bytes.
  unsigned set_key(const std::uint8_t key[16], void** handle);
  unsigned ecb(void* key, bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
  void close_key(void* key);
  unsigned random(std::uint8_t* out, std::size_t len);
  unsigned verify_admin(const std::string& pin);

  // Files of the application, whole: read (SAR_FILE_NOT_EXIST when absent,
  // at most `max` bytes) and replaced.
  unsigned read_file(const char* name, std::size_t max, Bytes* out);
  unsigned write_file(const char* name, const Bytes& data);

 private:
  unsigned make_encryption_key();
  const SkfApi* api_ = nullptr;
  void* lib_ = nullptr;  // dlopen handle of a loaded SKF library
  void* dev_ = nullptr;
  void* app_ = nullptr;
  void* cont_ = nullptr;
  std::string spm_id_, manufacturer_, issuer_;
  Bytes sign_pub_, enc_pub_;
};

}  // namespace zel
