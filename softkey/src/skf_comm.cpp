/* Shared services of the soft key. */
#include "skf_comm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "inirw.h"
#include "skfcrypto/util.h"
#include "sm4.h"

/* ---- handles ---------------------------------------------------------- */

namespace {
// Returned by a function rather than held as a namespace-scope global, so the mutex exists on
// first use even when a handle is opened during another translation unit's static initialisation.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<const void*>& registry() {
    static std::unordered_set<const void*> live;
    return live;
}
}  // namespace

// The kind is stored before the pointer is registered, so a concurrent handle_find never sees a
// registered header whose kind is not yet set.
void handle_open(HandleHeader* h, HandleKind kind) {
    h->kind = kind;
    std::lock_guard<std::mutex> g(registry_mutex());
    registry().insert(h);
}

// Erasing first and then zeroing the kind means a stale pointer fails the registry lookup, and any
// copy of the header no longer matches a kind.
void handle_close(HandleHeader* h) {
    std::lock_guard<std::mutex> g(registry_mutex());
    registry().erase(h);
    h->kind = 0;
}

// The registry lookup comes before the header is read, so an unregistered pointer is refused
// without dereferencing it. A registered pointer of another kind also yields null.
HandleHeader* handle_find(const void* p, HandleKind kind) {
    if (p == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(registry_mutex());
    if (registry().count(p) == 0) return nullptr;
    HandleHeader* h = static_cast<HandleHeader*>(const_cast<void*>(p));
    return h->kind == kind ? h : nullptr;
}

HalcyonDevice* dev_from_handle(void* hDev) {
    HandleHeader* h = handle_find(hDev, kDeviceHandle);
    return h ? reinterpret_cast<HalcyonDevice*>(h) : nullptr;
}

// The application handle is the appHandle header embedded in a HalcyonDevice, so subtracting its
// offset recovers the enclosing device. With the 4-byte header and the 64-byte devName before it,
// that offset is 68.
HalcyonDevice* dev_from_app(void* hApplication) {
    HandleHeader* h = handle_find(hApplication, kApplicationHandle);
    if (h == nullptr) return nullptr;
    return reinterpret_cast<HalcyonDevice*>(reinterpret_cast<char*>(h) -
                                            offsetof(HalcyonDevice, info.appHandle));
}

// Same recovery as dev_from_app, but from the embedded containerHandle header.
HalcyonDevice* dev_from_container(void* hContainer) {
    HandleHeader* h = handle_find(hContainer, kContainerHandle);
    if (h == nullptr) return nullptr;
    return reinterpret_cast<HalcyonDevice*>(reinterpret_cast<char*>(h) -
                                            offsetof(HalcyonDevice, info.containerHandle));
}

void clear_security_state(HalcyonDevice* d) {
    d->adminVerified = false;
    d->userVerified = false;
}

/* ---- paths ------------------------------------------------------------ */

namespace {
std::mutex g_pathMutex;
char gUkeyPath[512];
char gUkeyPubKeyFile[1024];
char gUkeyFiles[1024];
const char kDefaultDir[] = "/etc/HalcyonUKey";
const char kDefaultPubKeys[] = "/etc/HalcyonUKey/PublicKeyFile";
const char kDefaultFiles[] = "/etc/HalcyonUKey/Files";
}  // namespace

// These three read the path buffers without the lock. The std::string wrappers below take
// g_pathMutex and return copies. An empty gUkeyPath selects the built-in defaults.
const char* getUkeyDir() { return gUkeyPath[0] ? gUkeyPath : kDefaultDir; }
const char* getUkeyPubKeyFile() { return gUkeyPath[0] ? gUkeyPubKeyFile : kDefaultPubKeys; }
const char* getUkeyFiles() { return gUkeyPath[0] ? gUkeyFiles : kDefaultFiles; }

std::string ukey_dir() {
    std::lock_guard<std::mutex> g(g_pathMutex);
    return getUkeyDir();
}
std::string ukey_pubkey_dir() {
    std::lock_guard<std::mutex> g(g_pathMutex);
    return getUkeyPubKeyFile();
}
std::string ukey_files_dir() {
    std::lock_guard<std::mutex> g(g_pathMutex);
    return getUkeyFiles();
}
std::string device_path(const char* devName) { return ukey_dir() + "/" + devName; }

// A null path is accepted and changes nothing. The 400-character cap leaves room in the 1024-byte
// buffers for the "/PublicKeyFile" and "/Files" suffixes.
extern "C" ULONG SKF_SetUKeyPath(const CHAR* path) {
    if (path == nullptr) return SAR_OK;
    size_t n = strlen(path);
    if (n > 400) {
        LOGE("your path's length is too long(%d), should *NOT* be longer than 400 charactors.\n",
             static_cast<int>(n));
        return SAR_FAIL;
    }
    std::lock_guard<std::mutex> g(g_pathMutex);
    memcpy(gUkeyPath, path, n + 1);
    // Only one trailing slash is stripped, so "/" becomes empty. That empty path, like "", makes
    // the getters fall back to the built-in defaults.
    if (n > 0 && gUkeyPath[n - 1] == '/') gUkeyPath[n - 1] = '\0';
    snprintf(gUkeyPubKeyFile, sizeof gUkeyPubKeyFile, "%s/%s", gUkeyPath, "PublicKeyFile");
    snprintf(gUkeyFiles, sizeof gUkeyFiles, "%s/%s", gUkeyPath, "Files");
    return SAR_OK;
}

// Only the last path component is created, so the parent of the key directory must already exist.
// An existing directory counts as success whatever its mode.
bool ensure_key_dirs() {
    std::string dir = ukey_dir();
    std::string files = ukey_files_dir();
    /* Private to the owner: the tree holds keys and PINs. */
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (mkdir(files.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

/* ---- log -------------------------------------------------------------- */

int g_logLevel = 3;

// Messages below this level are dropped by skf_log. The default of 3 suppresses LOG_V and LOG_D.
extern "C" ULONG SKF_SetLogLevel(int logLevel) {
    __atomic_store_n(&g_logLevel, logLevel, __ATOMIC_RELAXED);
    return SAR_OK;
}

long long GetCurrentTimeMsec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The output looks like "2024-01-05 09:03:07:42", with milliseconds last and not zero-padded. It
// is silently truncated to bufLen.
void GetCurTime(char* buff, int bufLen) {
    if (buff == nullptr || bufLen <= 0) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    snprintf(buff, static_cast<size_t>(bufLen), "%4d-%02d-%02d %02d:%02d:%02d:%ld",
             tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
             tmv.tm_sec, static_cast<long>(tv.tv_usec / 1000));
}

// If the stamp and location prefix fill the 2048-byte buffer, used is clamped to the last byte.
// vsnprintf then gets a size of 1 and writes only the terminator, so the formatted message is
// dropped but the prefix is still printed.
void skf_log(int level, const char* file, int line, const char* fmt, ...) {
    if (level < __atomic_load_n(&g_logLevel, __ATOMIC_RELAXED)) return;
    char stamp[64];
    GetCurTime(stamp, sizeof stamp);
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    char msg[2048];
    int n = snprintf(msg, sizeof msg, "%s %s[%d]: ", stamp, base, line);
    if (n < 0) return;
    size_t used = static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg + used, sizeof msg - used, fmt, ap);
    va_end(ap);
    fputs(msg, stderr);
}

static int level_of(char letter) {
    switch (letter) {
        case 'V': return LOG_V;
        case 'D': return LOG_D;
        case 'I': return LOG_I;
        case 'W': return LOG_W;
        default: return LOG_E;
    }
}

// Each byte becomes two lowercase hex digits. The input is capped at 4096 bytes, so a line holds
// at most 8192 digits. That exceeds skf_log's 2048-byte buffer, so long dumps are truncated by
// vsnprintf.
void printData(const char* data, int len, char level) {
    if (data == nullptr || len <= 0) {
        LOGW("=== 无法打印空的二进制数据 （起始地址：%p，长度=%d）===\n",
             static_cast<const void*>(data), len);
        return;
    }
    if (len > 4096) {
        LOGW("=== 打印内容最长为%d字节，您输入的%d字节已经超长，剩余部分省略 ===\n", 4096, len);
        len = 4096;
    }
    std::string out;
    out.reserve(static_cast<size_t>(len) * 2 + 1);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    skf_log(level_of(level), __FILE__, __LINE__, "%s\n", out.c_str());
}
void printDataV(const char* data, int len) { printData(data, len, 'V'); }
void printDataD(const char* data, int len) { printData(data, len, 'D'); }
void printDataI(const char* data, int len) { printData(data, len, 'I'); }
void printDataE(const char* data, int len) { printData(data, len, 'E'); }

/* ---- hex -------------------------------------------------------------- */

int Char2Data(const char szCh) {
    // Any non-hex character decodes as 0. Callers that must reject damage check with is_hex_text
    // first, as hex_decode_exact does.
    if (szCh >= '0' && szCh <= '9') return szCh - '0';
    if (szCh >= 'a' && szCh <= 'f') return szCh - 'a' + 10;
    if (szCh >= 'A' && szCh <= 'F') return szCh - 'A' + 10;
    return 0;
}

// The output needs (nLen+1)/2 bytes. For example, "ABC" (nLen 3) yields 0x0A, then 0xBC.
void Hex2Byte(const char* pszHexBuff, char* pszByteBuff, int nLen) {
    if (pszHexBuff == nullptr || pszByteBuff == nullptr || nLen <= 0) return;
    int in = 0, out = 0;
    if (nLen % 2 == 1) { /* a "0" is assumed in front of the first digit */
        pszByteBuff[out++] = static_cast<char>(Char2Data(pszHexBuff[0]));
        in = 1;
    }
    for (; in < nLen; in += 2)
        pszByteBuff[out++] =
            static_cast<char>((Char2Data(pszHexBuff[in]) << 4) | Char2Data(pszHexBuff[in + 1]));
}

// For example, the bytes 0x3C 0x05 give "3C05". The string is sized once, then filled by index.
std::string hex_upper(const void* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string s;
    s.resize(len * 2);
    for (size_t i = 0; i < len; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

// An empty string passes, so the length check in hex_decode_exact is what rejects empty input for
// a nonzero len.
bool is_hex_text(const std::string& hex) {
    for (char c : hex)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Because the length must be exactly 2*len, the input is always even-length, and Hex2Byte's
// odd-length branch is never taken here.
bool hex_decode_exact(const std::string& hex, void* out, size_t len) {
    /* A character that is not a hex digit is damage, never a zero nibble. */
    if (hex.size() != 2 * len || !is_hex_text(hex)) return false;
    Hex2Byte(hex.data(), static_cast<char*>(out), static_cast<int>(hex.size()));
    return true;
}

/* ---- storage cipher ----------------------------------------------------- */

namespace {
/* The built-in storage key, "HalcyonUKeyStore" in ASCII. */
const unsigned char kDefaultStorageKey[16] = {0x48, 0x61, 0x6C, 0x63, 0x79, 0x6F, 0x6E, 0x55,
                                              0x4B, 0x65, 0x79, 0x53, 0x74, 0x6F, 0x72, 0x65};
std::mutex g_keyMutex;
unsigned char g_storageKey[16] = {0x48, 0x61, 0x6C, 0x63, 0x79, 0x6F, 0x6E, 0x55,
                                  0x4B, 0x65, 0x79, 0x53, 0x74, 0x6F, 0x72, 0x65};

// The key is copied out under the lock, so a concurrent SKF_SetStorageKey cannot hand a
// half-replaced key to a cipher operation.
void storage_key(unsigned char out[16]) {
    std::lock_guard<std::mutex> g(g_keyMutex);
    memcpy(out, g_storageKey, 16);
}
}  // namespace

// Passing a null key restores the built-in key. Otherwise, only a length equal to
// SKF_HALCYON_STORAGE_KEY_LEN is accepted, and 16 bytes are copied.
extern "C" ULONG SKF_SetStorageKey(const BYTE* pbKey, ULONG ulKeyLen) {
    std::lock_guard<std::mutex> g(g_keyMutex);
    if (pbKey == nullptr) {
        memcpy(g_storageKey, kDefaultStorageKey, 16);
        return SAR_OK;
    }
    if (ulKeyLen != SKF_HALCYON_STORAGE_KEY_LEN) return SAR_INVALIDPARAMERR;
    memcpy(g_storageKey, pbKey, 16);
    return SAR_OK;
}

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead, even
// though the buffer is not read again.
void secure_wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

// The length must be a non-negative multiple of 16. Zero passes and writes nothing. Each 16-byte
// block is processed independently in ECB mode. The local key copy and the context are wiped
// before return.
static int storage_crypt(const unsigned char* in, int len, unsigned char* out, bool enc) {
    if (in == nullptr || out == nullptr || len < 0 || len % 16 != 0) return -1;
    unsigned char key[16];
    storage_key(key);
    sm4_context ctx;
    if (enc)
        hk_sm4_setkey_enc(&ctx, key);
    else
        hk_sm4_setkey_dec(&ctx, key);
    hk_sm4_crypt_ecb(&ctx, enc ? 1 : 0, static_cast<unsigned>(len),
                     const_cast<unsigned char*>(in), out);
    secure_wipe(key, sizeof key);
    secure_wipe(&ctx, sizeof ctx);
    return 0;
}

int skf_sm4Encrypt(const unsigned char* plain, int plainLen, unsigned char* cipher) {
    return storage_crypt(plain, plainLen, cipher, true);
}
int skf_sm4Decrypt(const unsigned char* cipher, int cipherLen, unsigned char* plain) {
    return storage_crypt(cipher, cipherLen, plain, false);
}

// At most 15 characters are kept, and the rest of the block stays zero. For example, "1234"
// becomes 4 bytes plus 12 zeros, which encrypt to 16 bytes or 32 hex characters. That zero padding
// is what terminates the string unprotect_pin recovers.
std::string protect_pin(const char* pin) {
    unsigned char block[16] = {0}, enc[16];
    size_t n = strnlen(pin, 15);
    memcpy(block, pin, n);
    skf_sm4Encrypt(block, 16, enc);
    secure_wipe(block, sizeof block);
    return hex_upper(enc, 16);
}

// The decrypted block fills out[0..15]. out[16] is forced to NUL because a 15-character PIN leaves
// only one zero byte inside the block.
bool unprotect_pin(const std::string& hex, char out[17]) {
    unsigned char enc[16];
    if (!hex_decode_exact(hex, enc, 16)) return false;
    skf_sm4Decrypt(enc, 16, reinterpret_cast<unsigned char*>(out));
    out[16] = '\0';
    return true;
}

bool skf_random(void* buf, size_t len) { return skfcrypto::random_bytes(buf, len); }

/* ---- listing ---------------------------------------------------------- */

int IsDirectory(char* pszName) {
    // Because lstat is used, a symbolic link to a directory counts as a non-directory. A null name
    // or a failed stat yields 0.
    struct stat st;
    if (pszName == nullptr || lstat(pszName, &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

// fileList must hold kListBytes bytes. Each name is stored with its NUL, then one extra NUL ends
// the list. For example, "a" and "bc" give "a\0bc\0\0" and *pSize 6. An empty directory gives a
// single NUL and *pSize 1.
int IterFiles(const char* dir, char* fileList, int* pSize) {
    if (dir == nullptr || fileList == nullptr || pSize == nullptr) return -1;
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int used = 0, count = 0;
    std::string base(dir);
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        size_t n = strlen(e->d_name);
        // Names of 32 characters or more are skipped, not truncated.
        if (n >= 32) continue;
        std::string full = base + "/" + e->d_name;
        if (IsDirectory(&full[0])) continue;
        /* Room for the name, its NUL and the closing NUL. */
        if (used + static_cast<int>(n) + 2 > kListBytes) break;
        memcpy(fileList + used, e->d_name, n + 1);
        used += static_cast<int>(n) + 1;
        // The listing stops after 257 names.
        if (++count >= 257) break;
    }
    closedir(d);
    fileList[used++] = '\0';
    *pSize = used;
    return 0;
}

// Only the first regular file in readdir order is returned, and links are skipped. The 1024-byte
// calloc'd buffer belongs to the caller, who must free it. Null means no such file was found or
// the directory could not be opened.
char* GetPubKeysFile(const char* dir) {
    if (dir == nullptr) return nullptr;
    DIR* d = opendir(dir);
    if (d == nullptr) return nullptr;
    char* result = nullptr;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string full = std::string(dir) + "/" + e->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (full.size() >= 1024) continue;
        result = static_cast<char*>(calloc(1024, 1));
        if (result) memcpy(result, full.c_str(), full.size() + 1);
        break;
    }
    closedir(d);
    return result;
}

int CheckDevInPubKeysFile(const char* filePath, const char* devName) {
    if (filePath == nullptr || devName == nullptr) return 0;
    std::string text;
    if (!ini::read_file(filePath, &text)) return 0;
    return ini::has_section(text, devName) ? 1 : 0;
}

// Every valid section name in the file gets an empty device file. O_APPEND without O_TRUNC leaves
// existing device files untouched. A file that fails to open is skipped, and the result is still
// 0.
int CreateFilesByPubKeys(const char* filePath) {
    std::string text;
    if (filePath == nullptr || !ini::read_file(filePath, &text)) return -1;
    // The 256 slots of 32 bytes match what iniGetSectionList fills, at most 256 names of under 32
    // characters each.
    char (*names)[32] = static_cast<char (*)[32]>(calloc(256, 32));
    if (names == nullptr) return -1;
    int cnt = 0;
    iniGetSectionList(text.data(), static_cast<int>(text.size()), names, &cnt);
    std::string dir = ukey_dir();
    for (int i = 0; i < cnt; i++) {
        /* Section names come from outside: only plain names become files. */
        if (!valid_name(names[i], 32)) continue;
        std::string p = dir + "/" + names[i];
        int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    free(names);
    return 0;
}

// The millisecond clock forms the high part and a random value below 100000 the low five digits.
// For example, 1000 ms and r%100000 equal to 42 give 100000042. If skf_random fails, r stays 0.
unsigned long long genSpmID() {
    uint32_t r = 0;
    skf_random(&r, sizeof r);
    return static_cast<unsigned long long>(GetCurrentTimeMsec()) * 100000ULL + (r % 100000u);
}

// The strnlen bound makes n == maxLen mean there is no terminator within maxLen, which is
// rejected.
bool valid_name(const char* name, size_t maxLen) {
    if (name == nullptr) return false;
    size_t n = strnlen(name, maxLen);
    if (n == 0 || n >= maxLen) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '[' || c == ']' || c == '=' || c == ';' ||
            c == '#')
            return false;
    }
    if (isspace(static_cast<unsigned char>(name[0])) ||
        isspace(static_cast<unsigned char>(name[n - 1])))
        return false;
    return true;
}

/* ---- device files ------------------------------------------------------ */

static int lock_key_dir() {
    std::string dir = ukey_dir();
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

DirLock::DirLock() { fd_ = lock_key_dir(); }
DirLock::~DirLock() {
    if (fd_ >= 0) close(fd_); /* closing the last descriptor drops the lock */
}

DevFile::~DevFile() {
    if (lockFd_ >= 0) close(lockFd_);
}

// For writing, the lock is taken before the file is read, so no other process can change the file
// between this read and commit(). If the read fails, the lock stays held until the destructor
// runs.
ULONG DevFile::open(const char* devName, bool forWrite) {
    path = device_path(devName);
    if (forWrite) {
        lockFd_ = lock_key_dir();
        if (lockFd_ < 0) return SAR_FILEERR;
    }
    if (!ini::read_file(path.c_str(), &text)) return SAR_FILEERR;
    return SAR_OK;
}

bool DevFile::has(const char* section) const { return ini::has_section(text, section); }

bool DevFile::get(const char* section, const char* key, std::string* out) const {
    return ini::get(text, section, key, out);
}

// strtol with base 0 accepts "0x10" as 16 and "010" as 8. Text that is not a number gives 0, not
// def. Values beyond the int range are clamped to plus or minus 0x7FFFFFFF.
int DevFile::get_int(const char* section, const char* key, int def) const {
    std::string v;
    if (!get(section, key, &v)) return def;
    std::string s = v.substr(0, 63);
    long x = strtol(s.c_str(), nullptr, 0);
    if (x > 0x7FFFFFFFL) return 0x7FFFFFFF;
    if (x < -0x7FFFFFFFL) return -0x7FFFFFFF;
    return static_cast<int>(x);
}

// The object is marked dirty only when ini::set returns true, so commit() writes nothing unless
// that happened.
void DevFile::set(const char* section, const char* key, const std::string& value) {
    if (ini::set(text, section, key, value.c_str())) dirty_ = true;
}

void DevFile::set_int(const char* section, const char* key, long long value) {
    set(section, key, std::to_string(value));
}

void DevFile::del_section(const char* section) {
    if (ini::has_section(text, section)) {
        ini::del_section(text, section);
        dirty_ = true;
    }
}

// On a failed write, dirty_ stays set, so a later commit() tries again with the same text.
ULONG DevFile::commit() {
    if (!dirty_) return SAR_OK;
    if (ini::write_atomic(path.c_str(), text.data(), text.size()) != 0) {
        LOGE("device file could not be written: %s\n", path.c_str());
        return SAR_FILEERR;
    }
    dirty_ = false;
    return SAR_OK;
}

// list must have room for 256 entries of 32 bytes each.
int DevFile::sections(char list[][32]) const {
    int cnt = 0;
    iniGetSectionList(const_cast<char*>(text.data()), static_cast<int>(text.size()), list, &cnt);
    return cnt;
}

// For a container "c1", the section is "CONT_c1", and its "app" key must equal the handle's
// application name. An empty application name always gives false.
bool container_is_apps(const DevFile& df, const HalcyonDevice* d) {
    std::string s = std::string("CONT_") + d->info.container, owner;
    return d->info.application[0] != '\0' && df.has(s.c_str()) && df.get(s.c_str(), "app", &owner) &&
           owner == d->info.application;
}
