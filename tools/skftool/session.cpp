/*
 * Session opens the device, its application and a container only when a command first asks, each
 * accessor calling the one above it (container, then app, then dev), and closes them in the
 * reverse order. PINs come from a descriptor or the terminal, and each secret is overwritten once
 * the library has it. The other helpers decode DEVINFO bytes by layout, convert SM2 key blobs,
 * authenticate the device, and read or write files where "-" means the standard streams.
 */
#include "session.h"

#include <fcntl.h>
#include <termios.h>

#include <ext/stdio_filebuf.h>

#include "skfcrypto/sm4.h"
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace skftool {
namespace {

// Stops at the first NUL or after n bytes, so a field that fills all n bytes without a terminator
// still gives n characters.
std::string fixed_string(const uint8_t* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != 0) len++;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// The top byte is widened to uint32_t first, because shifting a promoted int left by 24 would
// overflow when that byte is 128 or more.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Restores the terminal's echo however the read ends.
class EchoOff {
public:
    // If the descriptor is not a terminal, tcgetattr fails, nothing changes and the destructor
    // does nothing; TCSAFLUSH also drops any input typed before the prompt.
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Reads a byte at a time so nothing past the newline is taken from the descriptor, which leaves
// the next PIN on a --pin-fd stream for the next call; end of input or an error ends the line with
// what was read so far.
std::string read_line(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

// Flushes first so earlier output still reaches the real standard output; then fd 1 points at
// standard error for the library, while cout writes to a private duplicate, marked close-on-exec.
// If dup fails, nothing is redirected.
void redirect_library_output() {
    std::cout.flush();
    int own = dup(STDOUT_FILENO);
    if (own < 0) return;
    fcntl(own, F_SETFD, FD_CLOEXEC);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // Kept for the whole process: the standard streams flush through it at
    // exit, after static objects are gone.
    static auto* buf = new __gnu_cxx::stdio_filebuf<char>(own, std::ios::out);
    std::cout.rdbuf(buf);
}

// vsnprintf returns the full length even when truncated: a 700-character result gives n = 700, so
// a 701-byte string is formatted again with a fresh va_list, and the terminator is then dropped.
void outf(const char* fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        std::cout << small;
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    std::cout << big;
}

// The volatile pointer keeps the compiler from dropping stores to memory it sees as dead right
// after.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); i++) p[i] = 0;
    s.clear();
}

bool PinSource::available() const { return fd_ >= 0 || isatty(STDIN_FILENO); }

// A --pin-fd descriptor always wins over the terminal; the prompt and reply use /dev/tty, so
// redirected standard streams do not matter. The newline written after echo is restored moves
// later output off the prompt line; write failures are ignored.
std::string PinSource::next(const char* prompt) {
    if (fd_ >= 0) return read_line(fd_);
    if (!isatty(STDIN_FILENO))
        throw UsageError(std::string("this command needs the ") + prompt +
                         ": give it on a file descriptor with --pin-fd N, or run on a terminal");
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) throw UsageError("cannot open the terminal to ask for the PIN");
    std::string pin;
    {
        EchoOff quiet(tty);
        std::string ask = std::string(prompt) + ": ";
        if (::write(tty, ask.data(), ask.size()) < 0) {
        }
        pin = read_line(tty);
    }
    if (::write(tty, "\n", 1) < 0) {
    }
    ::close(tty);
    return pin;
}

// Offsets: versions 0-1, manufacturer 2, issuer 66, label 130, serial 162, hardware and firmware
// bytes 194-197, then eight little-endian words from 198 (packed) or 200 (natural). They end at
// byte 230 or 232, within kDevInfoRoom.
DevInfo decode_devinfo(const uint8_t* raw, Layout layout) {
    DevInfo d;
    d.version_major = raw[0];
    d.version_minor = raw[1];
    d.manufacturer = fixed_string(raw + 2, 64);
    d.issuer = fixed_string(raw + 66, 64);
    d.label = fixed_string(raw + 130, 32);
    d.serial = fixed_string(raw + 162, 32);
    d.hw_major = raw[194];
    d.hw_minor = raw[195];
    d.fw_major = raw[196];
    d.fw_minor = raw[197];
    // The naturally aligned layout pads the two version bytes to a word.
    const uint8_t* u = raw + (layout == Layout::Natural ? 200 : 198);
    d.alg_sym = le32(u);
    d.alg_asym = le32(u + 4);
    d.alg_hash = le32(u + 8);
    d.dev_auth_alg = le32(u + 12);
    d.total_space = le32(u + 16);
    d.free_space = le32(u + 20);
    d.max_ecc_buffer = le32(u + 24);
    d.max_buffer = le32(u + 28);
    return d;
}

// Stops at an empty name or at size; strnlen bounds a last name without a NUL. "a\0bc\0\0" with
// size 6 gives "a" and "bc".
std::vector<std::string> split_names(const char* buf, size_t size) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size && buf[i] != '\0') {
        size_t len = strnlen(buf + i, size - i);
        out.emplace_back(buf + i, len);
        i += len + 1;
    }
    return out;
}

// Settings look in the provider first, since it is the library that keeps them; a missing
// log-level setter is skipped, but a missing key-path setter is an error once --key-dir is given.
Session::Session(SkfLibrary& lib, const Options& opts)
    : lib_(lib), opts_(opts), pins_(opts.pin_fd) {
    // Settings go to the provider when there is one, else to the library.
    auto setting = [&](const char* name) {
        void* f = lib.find_in_provider(name);
        return f != nullptr ? f : lib.find(name);
    };
    if (void* f = setting("SKF_SetLogLevel")) reinterpret_cast<decltype(&::SKF_SetLogLevel)>(f)(opts.log_level);
    if (!opts.key_dir.empty()) {
        void* f = setting("SKF_SetUKeyPath");
        if (f == nullptr) throw UsageError("--key-dir: neither the library nor its provider has SKF_SetUKeyPath");
        check("SKF_SetUKeyPath", reinterpret_cast<decltype(&::SKF_SetUKeyPath)>(f)(opts.key_dir.c_str()));
    }
}

// Results are not checked and a missing export is skipped, so the destructor never throws.
Session::~Session() {
    close_container();
    close_app();
    if (dev_ != nullptr) {
        if (auto f = lib_.find("SKF_DisConnectDev")) reinterpret_cast<pSKF_DisConnectDev>(f)(dev_);
    }
}

// The first call asks for the size; two spare NUL bytes end the list even when the library writes
// no terminators, and the min keeps a returned length larger than the buffer from being read past
// it.
std::vector<std::string> Session::device_names(bool present) {
    ULONG size = 0;
    check("SKF_EnumDev", SKF(lib_, SKF_EnumDev)(present ? TRUE : FALSE, nullptr, &size));
    if (size == 0) return {};
    std::vector<char> buf(size + 2, '\0');
    ULONG got = size;
    check("SKF_EnumDev", SKF(lib_, SKF_EnumDev)(present ? TRUE : FALSE, buf.data(), &got));
    return split_names(buf.data(), std::min<size_t>(got, buf.size()));
}

// --dev wins; otherwise the first present device is used.
std::string Session::device_name() {
    if (!opts_.dev.empty()) return opts_.dev;
    auto names = device_names();
    if (names.empty()) throw SkfError("SKF_EnumDev", SAR_NO_DEVICE_ERR, "no device is present");
    return names.front();
}

// Device authentication runs only on the first connect and only when --auth-key-file is given.
DEVHANDLE Session::dev() {
    if (dev_ == nullptr) {
        std::string name = device_name();
        check("SKF_ConnectDev", SKF(lib_, SKF_ConnectDev)(name.data(), &dev_));
        if (!opts_.auth_key_file.empty()) authenticate_device();
    }
    return dev_;
}

// Reads 16 key bytes; the block is the challenge followed by 8 zero bytes, encrypted once, and the
// round keys are cleared through a volatile pointer.
std::array<uint8_t, 16> device_auth_cryptogram(const Bytes& key, const uint8_t challenge[8]) {
    // The device's challenge is good for the very next command only, so the
    // cryptogram is computed here rather than by the device.
    uint32_t rk[32];
    skfcrypto::sm4_key_schedule(key.data(), rk);
    std::array<uint8_t, 16> block{}, out{};
    std::copy_n(challenge, 8, block.begin());
    skfcrypto::sm4_ecb(rk, block.data(), out.data(), 1);
    volatile uint32_t* w = rk;
    for (int i = 0; i < 32; i++) w[i] = 0;
    return out;
}

ULONG authenticate_device(SkfLibrary& lib, DEVHANDLE dev, const Bytes& key) {
    uint8_t challenge[8] = {};
    ULONG rv = SKF(lib, SKF_GenRandom)(dev, challenge, 8);
    if (rv != SAR_OK) return rv;
    auto auth = device_auth_cryptogram(key, challenge);
    return SKF(lib, SKF_DevAuth)(dev, auth.data(), static_cast<ULONG>(auth.size()));
}

// The key is cleared before the result is checked, so a failed authentication still clears it.
void Session::authenticate_device() {
    Bytes key = read_key_file(opts_.auth_key_file, 16);
    ULONG rv = skftool::authenticate_device(lib_, dev_, key);
    std::fill(key.begin(), key.end(), 0);
    check("SKF_DevAuth", rv);
}

// Each 32-byte coordinate goes in the upper half of its 64-byte field; the zero-initialised blob
// leaves the lower half zero.
ECCPUBLICKEYBLOB ecc_blob(const Sm2Point& p) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::copy(p.x.begin(), p.x.end(), blob.XCoordinate + 32);
    std::copy(p.y.begin(), p.y.end(), blob.YCoordinate + 32);
    return blob;
}

Sm2Point ecc_point(const ECCPUBLICKEYBLOB& blob) {
    Sm2Point p;
    std::copy_n(blob.XCoordinate + 32, 32, p.x.begin());
    std::copy_n(blob.YCoordinate + 32, 32, p.y.begin());
    return p;
}

// Login is retried on every call until one succeeds, so a later call with need_login can log in
// after an earlier one without it; "none" never logs in.
HAPPLICATION Session::app(bool need_login) {
    if (app_ == nullptr) {
        DEVHANDLE d = dev();
        check("SKF_OpenApplication",
              SKF(lib_, SKF_OpenApplication)(d, const_cast<char*>(opts_.app.c_str()), &app_));
    }
    if (!logged_in_) {
        if (opts_.login == "user" || (opts_.login == "auto" && need_login)) login(USER_TYPE);
        else if (opts_.login == "admin") login(ADMIN_TYPE);
    }
    return app_;
}

// The PIN is wiped before the check throws; the retry count goes into the error only for
// SAR_PIN_INCORRECT, and logged_in_ is set only on success.
void Session::login(ULONG pin_type) {
    std::string pin = pins_.next(pin_type == ADMIN_TYPE ? "admin PIN" : "user PIN");
    ULONG retries = 0;
    ULONG rv = SKF(lib_, SKF_VerifyPIN)(app_, pin_type, pin.data(), &retries);
    wipe(pin);
    check("SKF_VerifyPIN", rv,
          rv == SAR_PIN_INCORRECT ? std::to_string(retries) + " tries left" : std::string());
    logged_in_ = true;
}

HCONTAINER Session::container(bool need_login) {
    if (cont_ == nullptr) {
        if (opts_.container.empty()) throw UsageError("this command needs --container NAME");
        HAPPLICATION a = app(need_login);
        check("SKF_OpenContainer", SKF(lib_, SKF_OpenContainer)(
                                       a, const_cast<char*>(opts_.container.c_str()), &cont_));
    }
    return cont_;
}

// The handle is cleared even when the close function is not exported, so it is never used again.
void Session::close_container() {
    if (cont_ != nullptr) {
        if (auto f = lib_.find("SKF_CloseContainer")) reinterpret_cast<pSKF_CloseContainer>(f)(cont_);
        cont_ = nullptr;
    }
}

// Closes the container first, and forgets the login because it belonged to the closed application.
void Session::close_app() {
    close_container();
    if (app_ != nullptr) {
        if (auto f = lib_.find("SKF_CloseApplication"))
            reinterpret_cast<pSKF_CloseApplication>(f)(app_);
        app_ = nullptr;
        logged_in_ = false;
    }
}

// len is in and out; a short blob or a bit length other than 256 is rejected as not SM2.
Sm2Point Session::ecc_public_key(bool sign_key) {
    HCONTAINER c = container(false);
    ECCPUBLICKEYBLOB blob{};
    ULONG len = sizeof blob;
    check("SKF_ExportPublicKey", SKF(lib_, SKF_ExportPublicKey)(c, sign_key ? TRUE : FALSE,
                                                                reinterpret_cast<BYTE*>(&blob), &len));
    if (len < sizeof blob || blob.BitLen != 256)
        throw SkfError("SKF_ExportPublicKey", SAR_KEYINFOTYPEERR, "not an SM2 public key");
    return ecc_point(blob);
}

// The library derives Z from the public key and ID in SKF_DigestInit; ScopedHandle closes the hash
// handle even when SKF_Digest throws.
std::array<uint8_t, 32> Session::sm3_with_z(const Sm2Point& pub, const std::string& id,
                                            const Bytes& message) {
    ECCPUBLICKEYBLOB blob = ecc_blob(pub);
    HANDLE h = nullptr;
    check("SKF_DigestInit",
          SKF(lib_, SKF_DigestInit)(dev(), SGD_SM3, &blob,
                                    reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())),
                                    static_cast<ULONG>(id.size()), &h));
    ScopedHandle hash(lib_, h);
    std::array<uint8_t, 32> out{};
    ULONG len = out.size();
    check("SKF_Digest", SKF(lib_, SKF_Digest)(hash.get(), const_cast<uint8_t*>(message.data()),
                                              static_cast<ULONG>(message.size()), out.data(), &len));
    if (len != 32) throw SkfError("SKF_Digest", SAR_HASHERR, "the digest is not 32 bytes");
    return out;
}

// The copy gives the library a non-const buffer and is cleared afterwards; the returned handle is
// the caller's to close, such as with ScopedHandle.
HANDLE Session::sm4_key(const Bytes& key, ULONG alg) {
    if (key.size() != 16) throw InputError("an SM4 key has 16 bytes");
    HANDLE h = nullptr;
    Bytes copy = key;
    check("SKF_SetSymmKey", SKF(lib_, SKF_SetSymmKey)(dev(), copy.data(), alg, &h));
    std::fill(copy.begin(), copy.end(), 0);
    return h;
}

ScopedHandle::~ScopedHandle() {
    if (h_ != nullptr) {
        if (auto f = lib_.find("SKF_CloseHandle")) reinterpret_cast<pSKF_CloseHandle>(f)(h_);
    }
}

// Reads to end of input; an empty file gives empty Bytes.
Bytes read_file(const std::string& path) {
    if (path.empty()) throw UsageError("this command needs --in FILE");
    std::istream* in = &std::cin;
    std::ifstream f;
    if (path != "-") {
        f.open(path, std::ios::binary);
        if (!f) throw InputError("cannot read " + path + ": " + std::strerror(errno));
        in = &f;
    }
    return Bytes(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
}

// Failure is checked after close, so errors while flushing the buffer are reported too.
void write_file(const std::string& path, const Bytes& data) {
    if (path.empty() || path == "-") {
        std::cout.write(reinterpret_cast<const char*>(data.data()),
                        static_cast<std::streamsize>(data.size()));
        std::cout.flush();
        return;
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    f.close();
    if (!f) throw InputError("cannot write " + path + ": " + std::strerror(errno));
}

void write_text(const std::string& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

// A file of exactly `length` bytes is always taken raw, even if it is hex text; any other size
// must parse as exactly 2 × length hex digits, such as 32 digits for a 16-byte key.
Bytes read_key_file(const std::string& path, size_t length) {
    if (path.empty()) throw UsageError("this command needs --key FILE");
    Bytes raw = read_file(path);
    if (raw.size() == length) return raw;
    std::string text(raw.begin(), raw.end());
    std::fill(raw.begin(), raw.end(), 0);
    auto hex = from_hex(text);
    wipe(text);
    if (!hex || hex->size() != length)
        throw InputError(path + ": expected " + std::to_string(length) + " raw bytes or " +
                         std::to_string(2 * length) + " hex digits");
    return *hex;
}

}  // namespace skftool
