/* Shared services of the soft key: key-directory paths, the log, hex
 * conversion, the storage cipher, randomness, the device listing and the
 * locked read-modify-write cycle on a device file. */
#ifndef HALCYON_SKF_COMM_H
#define HALCYON_SKF_COMM_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "skf.h"
#include "skf_halcyon.h"

/* ---- handles ---------------------------------------------------------- */

/* Every object a handle points to starts with this header. Its kind tells
 * the handle types apart; a registry of live handles is consulted before
 * any byte behind a caller's pointer is read, so a stale, foreign or
 * wrong-typed handle is refused without touching memory it does not own. */
enum HandleKind : uint32_t {
    kDeviceHandle = 0x56454448u,      /* "HDEV" */
    kApplicationHandle = 0x50504148u, /* "HAPP" */
    kContainerHandle = 0x544E4F48u,   /* "HONT" */
    kSessionKeyHandle = 0x59454B48u,  /* "HKEY" */
    kHashHandle = 0x48534848u,        /* "HHSH" */
};
struct HandleHeader {
    uint32_t kind;
};
/* Marks h as a live handle of that kind. */
void handle_open(HandleHeader* h, HandleKind kind);
/* h is no handle any more. */
void handle_close(HandleHeader* h);
/* The live handle p of that kind, or null. */
HandleHeader* handle_find(const void* p, HandleKind kind);
/* The code for a handle that was refused: a null one is a missing
 * parameter, any other an invalid handle. */
inline ULONG bad_handle(const void* p) { return p == nullptr ? SAR_INVALIDPARAMERR : SAR_INVALIDHANDLEERR; }

/* The names in a device handle. The application and container handles point
 * to the header before their name, so each of them is an object of its own
 * that starts with a header. */
typedef struct _st_halcyonukey_info {
    char devName[64];
    HandleHeader appHandle;
    char application[64];
    HandleHeader containerHandle;
    char container[64];
} HALCYONUKEY_INFO;

constexpr size_t kNameCapacity = sizeof(HALCYONUKEY_INFO::devName);

/* What a device handle points to: its header, the names above and the
 * security state of the application in the slot. */
struct HalcyonDevice {
    HandleHeader handle;
    HALCYONUKEY_INFO info;
    bool adminVerified;
    bool userVerified;
};

HalcyonDevice* dev_from_handle(void* hDev);
HalcyonDevice* dev_from_app(void* hApplication);
HalcyonDevice* dev_from_container(void* hContainer);
void clear_security_state(HalcyonDevice* d);

/* ---- paths ------------------------------------------------------------ */

const char* getUkeyDir();
const char* getUkeyPubKeyFile();
const char* getUkeyFiles();
/* Copies of the current paths (safe to keep while another thread sets them). */
std::string ukey_dir();
std::string ukey_pubkey_dir();
std::string ukey_files_dir();
std::string device_path(const char* devName);
/* Creates the key directory and "Files" (0700) when missing. */
bool ensure_key_dirs();

/* ---- log -------------------------------------------------------------- */

extern int g_logLevel;
enum { LOG_V = 1, LOG_D = 2, LOG_I = 3, LOG_W = 4, LOG_E = 5 };
void skf_log(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define LOGV(...) skf_log(LOG_V, __FILE__, __LINE__, __VA_ARGS__)
#define LOGD(...) skf_log(LOG_D, __FILE__, __LINE__, __VA_ARGS__)
#define LOGI(...) skf_log(LOG_I, __FILE__, __LINE__, __VA_ARGS__)
#define LOGW(...) skf_log(LOG_W, __FILE__, __LINE__, __VA_ARGS__)
#define LOGE(...) skf_log(LOG_E, __FILE__, __LINE__, __VA_ARGS__)
void GetCurTime(char* buff, int bufLen);
long long GetCurrentTimeMsec();
void printData(const char* data, int len, char level);
void printDataV(const char* data, int len);
void printDataD(const char* data, int len);
void printDataI(const char* data, int len);
void printDataE(const char* data, int len);

/* ---- hex -------------------------------------------------------------- */

int Char2Data(const char szCh);
void Hex2Byte(const char* pszHexBuff, char* pszByteBuff, int nLen);
std::string hex_upper(const void* data, size_t len);
/* Decoding of values read from device files: exactly 2*len hex digits
 * (else false). */
bool is_hex_text(const std::string& hex);
bool hex_decode_exact(const std::string& hex, void* out, size_t len);

/* ---- storage cipher and randomness -------------------------------------- */

int skf_sm4Encrypt(const unsigned char* plain, int plainLen, unsigned char* cipher);
int skf_sm4Decrypt(const unsigned char* cipher, int cipherLen, unsigned char* plain);
std::string protect_pin(const char* pin);            /* 32 hex characters */
bool unprotect_pin(const std::string& hex, char out[17]);
/* Kernel CSPRNG; false only when the kernel refuses. */
bool skf_random(void* buf, size_t len);
void secure_wipe(void* p, size_t n);

/* ---- listing ---------------------------------------------------------- */

constexpr int kListBytes = 8192;
int IterFiles(const char* dir, char* fileList, int* pSize);
int IsDirectory(char* pszName);
char* GetPubKeysFile(const char* dir);
int CheckDevInPubKeysFile(const char* filePath, const char* devName);
int CreateFilesByPubKeys(const char* filePath);
unsigned long long genSpmID();

/* ---- names -------------------------------------------------------------- */

/* A name that may become part of a path or of a section header: not empty,
 * shorter than maxLen, no "/", no control characters, none of the INI
 * characters "[ ] = ; #", no blanks at either end, not "." or "..". */
bool valid_name(const char* name, size_t maxLen);

/* ---- device files ------------------------------------------------------ */

/* One cycle on a device file. With forWrite the key directory's advisory
 * lock is held from open() until the object goes away, so the load, the
 * changes and commit() are one step for every process using the
 * directory. Files are always replaced whole (see inirw.h), so readers need
 * no lock. */
class DevFile {
public:
    DevFile() = default;
    DevFile(const DevFile&) = delete;
    DevFile& operator=(const DevFile&) = delete;
    ~DevFile();
    /* SAR_OK, or SAR_FILEERR when the file cannot be loaded. */
    ULONG open(const char* devName, bool forWrite);
    bool has(const char* section) const;
    bool get(const char* section, const char* key, std::string* out) const;
    int get_int(const char* section, const char* key, int def) const;
    void set(const char* section, const char* key, const std::string& value);
    void set_int(const char* section, const char* key, long long value);
    void del_section(const char* section);
    /* Writes the changes, if any; SAR_OK or SAR_FILEERR. */
    ULONG commit();
    /* Section names in file order (at most 256, each under 32 characters). */
    int sections(char list[][32]) const;
    std::string text;
    std::string path;

private:
    int lockFd_ = -1;
    bool dirty_ = false;
};

/* Shared key-directory lock for work outside a device file (content files). */
class DirLock {
public:
    DirLock();
    ~DirLock();
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/* True when the container in the handle's slot exists and belongs to the
 * application in the handle's application slot. */
bool container_is_apps(const DevFile& df, const HalcyonDevice* d);

#endif
