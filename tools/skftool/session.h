// What one run of the tool works on: its options, the PIN source, and the
// device, application and container it opens on demand (and closes again).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.h"
#include "skf.h"
#include "skf_library.h"

namespace skftool {

// An SKF call that returned something else than SAR_OK.
struct SkfError : std::runtime_error {
    SkfError(std::string fn, uint32_t rv, std::string detail = {})
        : std::runtime_error(fn), function(std::move(fn)), code(rv), detail(std::move(detail)) {}
    std::string function;
    uint32_t code;
    std::string detail;  // e.g. "4 tries left"
};

// A mistake in the command line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A local file that cannot be read or written, or data in the wrong format.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void check(const char* fn, ULONG rv, std::string detail = {}) {
    if (rv != SAR_OK) throw SkfError(fn, rv, std::move(detail));
}

struct Options {
    std::string lib;
    std::optional<Layout> layout;
    bool bool16 = false;
    bool cxx_extensions = false;
    std::string key_dir;
    std::string provider;  // vendor library the SKF library forwards to
    int log_level = 6;  // for libraries with SKF_SetLogLevel: quiet unless asked
    std::string dev;
    std::string app = "DEFAULT";
    std::string container;
    int pin_fd = -1;
    std::string login = "auto";  // auto, user, admin, none
    std::string auth_key_file;   // device authentication key (hex), for admin work on cards
    std::string in, out, sig, pubkey, key;
    std::string iv_hex;
    std::string alg;
    std::string id = "1234567812345678";
    std::string format = "der";
    bool enc_key = false;  // the encryption key pair / certificate instead of the signing one
    bool no_pad = false;
    unsigned bits = 2048;
    uint32_t read_rights = SECURE_ANYONE_ACCOUNT;
    uint32_t write_rights = SECURE_ANYONE_ACCOUNT;
    uint32_t create_rights = SECURE_ANYONE_ACCOUNT;
    uint32_t retries = 6;
    uint32_t offset = 0;
    uint32_t size = 0;
    double seconds = 2.0;
    double timeout = 10.0;
    bool json = false;
    bool keep = false;
    std::vector<std::string> args;  // positional words after the command
};

// PINs come from a file descriptor (one per line) or from the terminal with
// echo off; never from the command line, where every user of the machine
// could read them.
class PinSource {
public:
    explicit PinSource(int fd) : fd_(fd) {}
    bool available() const;
    // Reads the next PIN; throws UsageError when there is no source.
    std::string next(const char* prompt);

private:
    int fd_;
};

// Overwrites a string that held a secret before it is released.
void wipe(std::string& s);

// The fields of DEVINFO, read from the bytes the library wrote in the
// layout of its profile.
struct DevInfo {
    unsigned version_major = 0, version_minor = 0;
    std::string manufacturer, issuer, label, serial;
    unsigned hw_major = 0, hw_minor = 0, fw_major = 0, fw_minor = 0;
    uint32_t alg_sym = 0, alg_asym = 0, alg_hash = 0, dev_auth_alg = 0;
    uint32_t total_space = 0, free_space = 0, max_ecc_buffer = 0, max_buffer = 0;
};
DevInfo decode_devinfo(const uint8_t* raw, Layout layout);
// Room for DEVINFO in either layout.
constexpr size_t kDevInfoRoom = 296;

// The library's blob of an SM2 public key (coordinates right-aligned in
// their 64-byte fields), and back.
ECCPUBLICKEYBLOB ecc_blob(const Sm2Point& p);
Sm2Point ecc_point(const ECCPUBLICKEYBLOB& blob);

// Device authentication: the device's challenge, then its cryptogram under
// the key; the SKF result of the first call that fails.
ULONG authenticate_device(SkfLibrary& lib, DEVHANDLE dev, const Bytes& key);

// SM4-ECB of the device's 8-byte challenge and 8 zero bytes under the
// device authentication key.
std::array<uint8_t, 16> device_auth_cryptogram(const Bytes& key, const uint8_t challenge[8]);

// Splits a multi-string (names ended by NUL, the list by another NUL).
std::vector<std::string> split_names(const char* buf, size_t size);

class Session {
public:
    Session(SkfLibrary& lib, const Options& opts);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SkfLibrary& lib() { return lib_; }
    const Options& opts() const { return opts_; }
    PinSource& pins() { return pins_; }

    std::vector<std::string> device_names(bool present = true);
    std::string device_name();
    DEVHANDLE dev();
    // Opens the application; logs in as the --login option asks, or as user
    // when `need_login` and the option is "auto".
    HAPPLICATION app(bool need_login = false);
    HCONTAINER container(bool need_login = true);
    // Verifies a PIN of the open application; returns the retries reported.
    void login(ULONG pin_type);
    void authenticate_device();
    void close_container();
    void close_app();

    // The container's public key of the signing or encryption pair.
    Sm2Point ecc_public_key(bool sign_key);
    // SM3(Z || message) computed by the library for this public key and ID.
    std::array<uint8_t, 32> sm3_with_z(const Sm2Point& pub, const std::string& id,
                                       const Bytes& message);
    // Imports an SM4 key into the library.
    HANDLE sm4_key(const Bytes& key, ULONG alg);

private:
    SkfLibrary& lib_;
    const Options& opts_;
    PinSource pins_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER cont_ = nullptr;
    bool logged_in_ = false;
};

// A session key, hash or MAC handle that is closed when it goes out of scope.
class ScopedHandle {
public:
    ScopedHandle(SkfLibrary& lib, HANDLE h) : lib_(lib), h_(h) {}
    ~ScopedHandle();
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return h_; }

private:
    SkfLibrary& lib_;
    HANDLE h_;
};

// The tool's own output. Libraries may print to standard output themselves;
// redirect_library_output() sends that to standard error, so that what the
// tool writes (reports, keys, data) is never mixed with it.
void redirect_library_output();
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

Bytes read_file(const std::string& path);  // "-" reads standard input
void write_file(const std::string& path, const Bytes& data);  // "-" or "" writes standard output
void write_text(const std::string& path, const std::string& text);
// A key given in a file: raw bytes of the expected length, or hex.
Bytes read_key_file(const std::string& path, size_t length);

}  // namespace skftool
