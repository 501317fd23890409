/* Devices, PINs, applications, containers and files of the soft key. Every
 * call reads the device file anew; changes are made under the key
 * directory's lock and written back whole before the call returns. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "inirw.h"
#include "skfcrypto/util.h"
#include "skf_comm.h"

// Gives each exported entry point C linkage, so the SKF functions below are found by their plain
// names.
#define SKF_EXPORT extern "C"

namespace {

// Cap on distinct application names as app_names counts them: SKF_CreateApplication refuses a new
// name once 32 are known, and SKF_EnumApplication lists only the first 32.
constexpr int kMaxApps = 32;
// Capacity of the gPending stack; push_event logs and drops any event beyond 256 until
// SKF_WaitForDevEvent has handed some out.
constexpr int kMaxPending = 256;
// Rights value that rights_met accepts with no PIN verified. It is also what create_rights reports
// when an application records no "right" key, and what file_rights gives for reading a file
// without its own record.
constexpr ULONG kRightsAnyone = 0xFF;
/* Section names are listed up to 31 characters: the longest object names
 * that enumeration and lookup still find after their "APP_", "CONT_" or
 * "FILE_" prefix. */
constexpr size_t kMaxAppName = 31 - 4;
constexpr size_t kMaxObjectName = 31 - 5;

// Builds a section name by plain concatenation, e.g. sect("CONT_", "c1") gives "CONT_c1"; the name
// is not checked here.
std::string sect(const char* prefix, const char* name) { return std::string(prefix) + name; }

// Compares only the prefix's length and ignores case, so "app_Bank" counts as an application
// section just as "APP_Bank" does, in step with section lookup ignoring case.
bool has_prefix(const char* s, const char* prefix) {
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

/* Sections are looked up ignoring case, objects are named with it: an
 * application has its section only when the section a lookup finds (the
 * first one whose name matches ignoring case) is spelt exactly like it. So
 * "BANK" never reaches the section of "Bank". */
bool app_section_exact(const DevFile& df, const std::string& app) {
    // Only the first case-insensitive match is examined: with sections "APP_Bank" then "APP_BANK",
    // asking for "BANK" stops at "APP_Bank", compares "Bank" with "BANK" from offset 4 and returns
    // false.
    std::string want = "APP_" + app;
    for (const std::string& n : ini::section_names(df.text))
        if (strcasecmp(n.c_str(), want.c_str()) == 0) return n.compare(4, std::string::npos, app) == 0;
    return false;
}

/* The application handle's device, with a named application in its slot. */
HalcyonDevice* app_dev(HAPPLICATION h) {
    // Besides a valid handle, an application must be open in the slot: after SKF_CloseApplication
    // or a failed SKF_CreateApplication the name is empty, so every application-level call gets
    // nullptr and reports a bad handle.
    HalcyonDevice* d = dev_from_app(h);
    if (d == nullptr || d->info.application[0] == '\0') return nullptr;
    return d;
}

// Rights are a bit set checked against this device handle's verified flags: the user bit is met
// once the user PIN is verified here, the admin bit once the admin PIN is. Only the exact value
// kRightsAnyone passes with neither, so a rights value of 0 is never met.
bool rights_met(ULONG rights, const HalcyonDevice* d) {
    if (rights == kRightsAnyone) return true;
    if ((rights & SECURE_USER_ACCOUNT) && d->userVerified) return true;
    if ((rights & SECURE_ADM_ACCOUNT) && d->adminVerified) return true;
    return false;
}

/* Create-file rights of the application in the slot; with nothing recorded
 * there is nothing to enforce. */
ULONG create_rights(const DevFile& df, const HalcyonDevice* d) {
    // The section lookup must match in case, so an application opened only through leftover
    // containers or files, or spelt differently from its section, is told it may create nothing.
    std::string s = sect("APP_", d->info.application);
    std::string v;
    /* Without its section an application has no PINs and grants nothing. */
    if (!app_section_exact(df, d->info.application)) return SECURE_NEVER_ACCOUNT;
    if (!df.get(s.c_str(), "right", &v)) return kRightsAnyone;
    return static_cast<ULONG>(df.get_int(s.c_str(), "right", static_cast<int>(kRightsAnyone)));
}

/* Read or write rights of a file of the slot's application. A file that
 * has no record of its own (written without being created) is governed by
 * the application's create-file rights for writing and open for reading. */
ULONG file_rights(const DevFile& df, const HalcyonDevice* d, const char* file, bool write) {
    // Only a record owned by the open application is consulted; a missing read or write key there
    // reads as 0, which rights_met never accepts. A record owned by another application is passed
    // over and the fallback below applies.
    std::string s = sect("FILE_", file);
    std::string owner;
    if (df.has(s.c_str()) && df.get(s.c_str(), "app", &owner) && owner == d->info.application)
        return static_cast<ULONG>(df.get_int(s.c_str(), write ? "write" : "read", 0));
    return write ? create_rights(df, d) : kRightsAnyone;
}

// Content lives outside the device file: device "dev1", application "Bank" and file "cert" give
// the files directory followed by "/dev1_Bank_cert".
std::string content_path(const HalcyonDevice* d, const char* file) {
    return ukey_files_dir() + "/" + d->info.devName + "_" + d->info.application + "_" + file;
}

/* Distinct application names in order of first appearance. */
std::vector<std::string> app_names(const DevFile& df) {
    // APP_ sections give their name from the section itself, CONT_ and FILE_ sections through
    // their "app" key, so a deleted application still appears while any of its objects remain.
    // Example: APP_Bank, CONT_c1 with app=Bank and FILE_f with app=Mail give ["Bank", "Mail"].
    char (*list)[32] = static_cast<char (*)[32]>(calloc(256, 32));
    std::vector<std::string> names;
    if (list == nullptr) return names;
    int cnt = df.sections(list);
    for (int i = 0; i < cnt; i++) {
        std::string name;
        if (has_prefix(list[i], "APP_")) {
            name = list[i] + 4;
        } else if (has_prefix(list[i], "CONT_") || has_prefix(list[i], "FILE_")) {
            // A container or file section without an "app" key names no application and is
            // skipped.
            if (!df.get(list[i], "app", &name)) continue;
        } else {
            continue;
        }
        // Drops the empty name that a bare "APP_" section or an empty "app" value would give.
        if (name.empty()) continue;
        bool seen = false;
        // Duplicates are found by exact, case-sensitive comparison, so "Bank" and "bank" count as
        // two applications.
        for (auto& n : names) seen = seen || n == name;
        if (!seen) names.push_back(name);
    }
    free(list);
    return names;
}

// Goes through app_names, so it is also true for an application known only through leftover
// containers or files.
bool app_exists(const DevFile& df, const std::string& app) {
    for (auto& n : app_names(df))
        if (n == app) return true;
    return false;
}

/* True when the device records file `file` as belonging to `app`. */
bool file_recorded_by(const DevFile& df, const std::string& app, const std::string& file) {
    // Needs the FILE_ section, an "app" key equal to app, and a "name" key that is absent or equal
    // to file; FILE_x with app=Bank and name=y is not recorded as Bank's file x.
    std::string s = "FILE_" + file, owner, name;
    if (!df.has(s.c_str()) || !df.get(s.c_str(), "app", &owner) || owner != app) return false;
    return !df.get(s.c_str(), "name", &name) || name == file;
}

/* A content file is named device "_" application "_" file. Names made
 * before "_" was refused in device and application names can make two
 * objects share one such name (application "A" file "B_C" and application
 * "A_B" file "C"; device "d_A" and device "d" application "A_B"). Every
 * other reading of the content name is tried: when it denotes a file that
 * another application records as its own, or an existing application while
 * the caller's file is not recorded as the caller's, the content belongs to
 * nobody for sure and is refused. */
ULONG content_is_ours(const DevFile& df, const std::string& dev, const std::string& app,
                      const char* file) {
    const std::string whole = dev + "_" + app + "_" + file;
    std::vector<size_t> cuts;
    // Every '_' position is a candidate separator. For device "d", application "A", file "B_C",
    // the whole name "d_A_B_C" has cuts at 1, 3 and 5: (1,3) is the caller's own reading, (1,5)
    // reads application "A_B" file "C" on device "d", and (3,5) reads application "B" file "C" on
    // device "d_A".
    for (size_t i = 0; i < whole.size(); i++)
        if (whole[i] == '_') cuts.push_back(i);
    // The composed name always has at least two underscores; with exactly two the only split is
    // the caller's own and there is nothing to compare.
    if (cuts.size() <= 2) return SAR_OK;
    const bool recorded = file_recorded_by(df, app, file);
    for (size_t a = 0; a < cuts.size(); a++) {
        for (size_t b = a + 1; b < cuts.size(); b++) {
            size_t i = cuts[a], j = cuts[b];
            // Skips the split whose cut positions reproduce the caller's own device and
            // application lengths.
            if (i == dev.size() && j == dev.size() + 1 + app.size()) continue; /* ours */
            std::string dv = whole.substr(0, i), ap = whole.substr(i + 1, j - i - 1),
                        fl = whole.substr(j + 1);
            // A reading with an empty part, as adjacent underscores in "d__A_f" give, names
            // nothing and is skipped.
            if (dv.empty() || ap.empty() || fl.empty()) continue;
            const DevFile* other = &df;
            DevFile loaded;
            // A reading that names another device is checked against that device's own file; a
            // name valid_name rejects or a device file that does not open gives nothing to compare
            // and is skipped.
            if (dv != dev) {
                if (!valid_name(dv.c_str(), kNameCapacity) ||
                    loaded.open(dv.c_str(), false) != SAR_OK)
                    continue;
                other = &loaded;
            }
            // Whether the caller's own file is recorded was worked out once, before the loop, on
            // the caller's device file; an application merely existing under the other reading
            // counts only when that record is missing.
            if (file_recorded_by(*other, ap, fl) || (!recorded && app_exists(*other, ap))) {
                LOGE("content of file %s is shared with application %s of device %s\n", file,
                     ap.c_str(), dv.c_str());
                return SAR_INVALIDPARAMERR;
            }
        }
    }
    return SAR_OK;
}

/* Object names after a section prefix, in file order. */
std::vector<std::string> object_names(const DevFile& df, const char* prefix) {
    // Names keep the spelling of their section and are not filtered by owner: every CONT_ or FILE_
    // section on the device is listed, whichever application it belongs to.
    char (*list)[32] = static_cast<char (*)[32]>(calloc(256, 32));
    std::vector<std::string> names;
    if (list == nullptr) return names;
    int cnt = df.sections(list);
    size_t plen = strlen(prefix);
    for (int i = 0; i < cnt; i++)
        if (has_prefix(list[i], prefix)) names.emplace_back(list[i] + plen);
    free(list);
    return names;
}

/* Writes a name list (each name and a NUL, then a closing NUL) when the
 * caller's buffer takes it. */
ULONG put_list(const std::vector<std::string>& names, LPSTR out, ULONG* pulSize) {
    // One byte for the closing NUL plus each name and its NUL: ["a", "bc"] needs 2 + 3 + 1 = 6
    // bytes, an empty list needs 1. A null buffer is a size query; a buffer too small returns
    // SAR_BUFFER_TOO_SMALL and leaves *pulSize as it was.
    ULONG size = 1;
    for (auto& n : names) size += static_cast<ULONG>(n.size() + 1);
    if (out == nullptr) {
        *pulSize = size;
        return SAR_OK;
    }
    if (*pulSize < size) return SAR_BUFFER_TOO_SMALL;
    char* p = out;
    for (auto& n : names) {
        memcpy(p, n.c_str(), n.size() + 1);
        p += n.size() + 1;
    }
    *p = '\0';
    *pulSize = size;
    return SAR_OK;
}

/* ---- PIN check on a loaded device file --------------------------------- */

/* The stored PIN (16 decrypted bytes, the text up to its first NUL) against
 * the caller's, in time that depends on neither: both are compared as
 * 16-byte zero-padded blocks. A 16-character PIN never matches, since a
 * stored PIN has at most 15. */
bool pin_matches(const char stored[17], const char* pin) {
    unsigned char a[16], b[16] = {0};
    // live stays 0xFF up to the first zero byte of the stored block and is 0 after it, so bytes
    // past the NUL are masked: "12", a NUL, then "X" becomes "12" and fourteen zeros. The mask
    // comes from 0u - (a != 0), so no branch depends on the PIN.
    unsigned char live = 0xFF;
    for (int i = 0; i < 16; i++) {
        a[i] = static_cast<unsigned char>(stored[i]) & live;
        live &= static_cast<unsigned char>(0u - static_cast<unsigned>(a[i] != 0));
    }
    // The caller's PIN is copied as at most 15 bytes into a zeroed block, so "1234" becomes "1234"
    // and twelve zeros; a 16-character PIN still runs the full comparison and is rejected only in
    // the result.
    const size_t n = strnlen(pin, 16);
    memcpy(b, pin, n < 16 ? n : 15);
    bool equal = skfcrypto::ct_memcmp(a, b, 16) == 0;
    secure_wipe(a, sizeof a);
    secure_wipe(b, sizeof b);
    return equal && n < 16;
}

// Steps run in this order: the section must exist in exact case, the stored PIN and both counters
// are read, a count at or past the limit reports SAR_PIN_LOCKED, and only then is the PIN
// decrypted and the attempt counted and committed. *retry is written only for a wrong PIN; the
// reset after a match stays in df for the caller to commit.
ULONG verify_pin(DevFile& df, HalcyonDevice* d, ULONG type, const char* pin, ULONG* retry) {
    bool admin = type == ADMIN_TYPE;
    std::string s = sect("APP_", d->info.application);
    if (!app_section_exact(df, d->info.application)) {
        /* No section, no PIN: nothing can be verified. */
        LOGE("SKF_VerifyPIN: application has no section\n");
        (admin ? d->adminVerified : d->userVerified) = false;
        return SAR_APPLICATION_NOT_EXISTS;
    }
    std::string stored;
    if (!df.get(s.c_str(), admin ? "adminPin" : "userPin", &stored)) {
        LOGE("SKF_VerifyPIN userPin不存在\n");
        return SAR_FILEERR;
    }
    const char* limitKey = admin ? "adminPinRetryCnt" : "userPinRetryCnt";
    const char* countKey = admin ? "adminPinErrorCnt" : "userPinErrorCnt";
    // A missing retry limit reads as 0, so with no errors recorded the check below already reports
    // the PIN locked.
    int limit = df.get_int(s.c_str(), limitKey, 0);
    int errors = df.get_int(s.c_str(), countKey, 0);
    // Example: limit 3 with 3 errors recorded is locked without any comparison; with 1 recorded,
    // the attempt raises it to 2 and a wrong PIN reports 1 retry left.
    if (errors >= limit) {
        (admin ? d->adminVerified : d->userVerified) = false;
        return SAR_PIN_LOCKED;
    }
    char plain[17];
    if (!unprotect_pin(stored, plain)) {
        LOGE("SKF_VerifyPIN stored PIN is malformed\n");
        return SAR_FILEERR;
    }
    /* The attempt is paid for before the PIN is looked at: the count of a
     * wrong attempt is on disk first, and a count that cannot be stored
     * means no comparison at all. */
    (admin ? d->adminVerified : d->userVerified) = false;
    errors++;
    // Committing writes the device file while df stays open, so the later reset and the caller's
    // changes go out in a second commit.
    df.set_int(s.c_str(), countKey, errors);
    if (df.commit() != SAR_OK) {
        secure_wipe(plain, sizeof plain);
        LOGE("SKF_VerifyPIN: the retry count cannot be stored, PIN not compared\n");
        return SAR_FILEERR;
    }
    bool match = pin_matches(plain, pin);
    secure_wipe(plain, sizeof plain);
    if (!match) {
        // A wrong attempt that reaches the limit reports 0 retries, and the next call stops at the
        // lock check.
        int left = limit - errors;
        *retry = left > 0 ? static_cast<ULONG>(left) : 0;
        return SAR_PIN_INCORRECT;
    }
    // Success resets only the count of the PIN type just verified; the other type's count is left
    // as it is.
    df.set(s.c_str(), countKey, "0");
    (admin ? d->adminVerified : d->userVerified) = true;
    return SAR_OK;
}

/* ---- device events ------------------------------------------------------ */

std::atomic<int> gWaitEvent{1};
// Guards gPrevList, gPrevSize, gPending, gPendingCnt and gLastKind; gWaitEvent is atomic and read
// without it, so a cancel needs no lock.
std::mutex gEventMutex;
// Last device listing as IterFiles produced it, NUL-terminated names back to back; gPrevSize is
// its byte count, or -1 until a first listing succeeds.
char gPrevList[kListBytes];
int gPrevSize = -1;
// Pending event names used as a stack: SKF_WaitForDevEvent hands out the most recently pushed one
// first.
char gPending[kMaxPending][32];
int gPendingCnt = 0;
// One kind for all pending events, 1 for added and 2 for removed, set by the latest push and
// reported with whichever name is handed out.
int gLastKind = 0;

// Steps from name to name by their lengths and stops at size or at an empty name, so a double NUL
// ends the search there.
bool list_contains(const char* list, int size, const char* name) {
    for (int i = 0; i < size && list[i] != '\0';) {
        if (strcmp(list + i, name) == 0) return true;
        i += static_cast<int>(strlen(list + i)) + 1;
    }
    return false;
}

// Names longer than 31 characters are cut by snprintf to fit the 32-byte slot.
void push_event(const char* name, int kind) {
    if (gPendingCnt >= kMaxPending) {
        LOGW("device event for %s dropped: too many pending events\n", name);
        return;
    }
    snprintf(gPending[gPendingCnt++], 32, "%s", name);
    gLastKind = kind;
    LOGD(kind == 1 ? "UKey add:%s\n" : "UKey remove:%s\n", name);
}

// Pushes every name of from that to lacks, all with the same kind; diffing the new listing against
// the old finds additions, the other way round removals.
void diff_lists(const char* from, int fromSize, const char* to, int toSize, int kind) {
    for (int i = 0; i < fromSize && from[i] != '\0';) {
        if (!list_contains(to, toSize, from + i)) push_event(from + i, kind);
        i += static_cast<int>(strlen(from + i)) + 1;
    }
}

}  // namespace

/* ---- functions without an effect here ------------------------------------ */

SKF_EXPORT ULONG SKF_GetDevState(LPSTR, ULONG*) { return SAR_NOTSUPPORTYETERR; }
// Unsupported calls return SAR_NOTSUPPORTYETERR without looking at their arguments.
SKF_EXPORT ULONG SKF_SetLabel(DEVHANDLE, LPSTR) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_LockDev(DEVHANDLE, ULONG) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_UnlockDev(DEVHANDLE) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION, ULONG, ULONG*, ULONG*, BOOL*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_GetContainerType(HCONTAINER, ULONG*) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_ImportCertificate(HCONTAINER, BOOL, BYTE*, ULONG) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ExportCertificate(HCONTAINER, BOOL, BYTE*, ULONG*) {
    return SAR_NOTSUPPORTYETERR;
}
// Device authentication and its key change return SAR_OK without reading the handle or the data,
// and store nothing.
SKF_EXPORT ULONG SKF_DevAuth(DEVHANDLE, BYTE*, ULONG) { return SAR_OK; }
SKF_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE, BYTE*, ULONG) { return SAR_OK; }

/* ---- devices ------------------------------------------------------------ */

SKF_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    (void)bPresent;
    LOGI("*************************************\n");
    LOGI("* HALCYON_SOFT_KEY GMT0016 softlib version:%s\n", "1.1.1");
    LOGI("* Compile Time:%s %s\n", __DATE__, __TIME__);
    LOGI("*************************************\n");
    // Only pulSize is required; a null szNameList turns the call into a size query.
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    ensure_key_dirs();
    char* pub = GetPubKeysFile(ukey_pubkey_dir().c_str());
    if (pub != nullptr) {
        CreateFilesByPubKeys(pub);
        free(pub);
    }
    char* list = static_cast<char*>(malloc(kListBytes));
    if (list == nullptr) return SAR_MEMORYERR;
    int size = 0;
    // The listing is the names IterFiles finds in the key directory, NUL-terminated back to back,
    // with size their byte count.
    if (IterFiles(ukey_dir().c_str(), list, &size) != 0) {
        free(list);
        LOGE("IterFiles error\n");
        return SAR_FAIL;
    }
    ULONG rv = SAR_OK;
    if (szNameList == nullptr) {
        *pulSize = static_cast<ULONG>(size);
    } else if (*pulSize >= static_cast<ULONG>(size)) {
        memcpy(szNameList, list, static_cast<size_t>(size));
        *pulSize = static_cast<ULONG>(size);
    } else {
        LOGE("SKF_EnumDev param 3 length  is not enough.\n");
        rv = SAR_FAIL;
    }
    free(list);
    return rv;
}

// Blocks until the key directory's listing differs from the remembered one, then returns one
// changed device name and its kind. Events found together stay pending and are handed out by later
// calls without another change in the directory.
SKF_EXPORT ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr ||
        *pulDevNameLen == 0)
        return SAR_INVALIDPARAMERR;
    std::vector<char> now(kListBytes);
    {
        std::lock_guard<std::mutex> g(gEventMutex);
        // The first call in the process takes the baseline; later calls keep the previous call's
        // listing, so changes made between calls are still reported. A failed first listing is
        // forgotten so the next call tries again.
        if (gPrevSize < 0 && IterFiles(ukey_dir().c_str(), gPrevList, &gPrevSize) != 0) {
            gPrevSize = -1;
            return SAR_FAIL;
        }
    }
    // Once SKF_CancelWaitForDevEvent stores 0, this loop and every later call end with SAR_FAIL:
    // gWaitEvent is in this file's unnamed namespace and nothing here sets it back to 1.
    while (gWaitEvent.load() == 1) {
        {
            std::lock_guard<std::mutex> g(gEventMutex);
            int size = 0;
            if (IterFiles(ukey_dir().c_str(), now.data(), &size) != 0) break;
            if (size != gPrevSize || memcmp(now.data(), gPrevList, static_cast<size_t>(size)) != 0) {
                // Only one direction is diffed per change: a listing that grew or kept its size
                // reports added names, one that shrank reports removed names. Example: "a", "b" (4
                // bytes) becoming "a", "b", "c" (6 bytes) pushes "c" as kind 1.
                if (size >= gPrevSize)
                    diff_lists(now.data(), size, gPrevList, gPrevSize, 1);
                else
                    diff_lists(gPrevList, gPrevSize, now.data(), size, 2);
                // The new listing becomes the baseline whether or not any name was pushed.
                memcpy(gPrevList, now.data(), static_cast<size_t>(size));
                gPrevSize = size;
            }
            if (gPendingCnt > 0) {
                const char* name = gPending[gPendingCnt - 1];
                ULONG need = static_cast<ULONG>(strlen(name) + 1);
                // The needed length counts the NUL, e.g. 5 for "dev1"; a retry with a larger
                // buffer gets the same event.
                if (*pulDevNameLen < need) {
                    /* The event stays pending for a call with room for it. */
                    *pulDevNameLen = need;
                    return SAR_BUFFER_TOO_SMALL;
                }
                memcpy(szDevName, name, need);
                *pulDevNameLen = need;
                *pulEvent = static_cast<ULONG>(gLastKind);
                // Popping only after the copy keeps the event when the buffer check fails.
                gPendingCnt--;
                return SAR_OK;
            }
        }
        /* One listing per second; a cancel is noticed sooner. */
        for (int i = 0; i < 20 && gWaitEvent.load() == 1; i++) usleep(50000);
    }
    return SAR_FAIL;
}

SKF_EXPORT ULONG SKF_CancelWaitForDevEvent(void) {
    // Only lowers the flag; a waiting call notices it between sleeps and returns SAR_FAIL, and the
    // flag stays down for later waits.
    gWaitEvent.store(0);
    return SAR_OK;
}

// Creates the device file if needed, writes a DevInfo section when it has none, and returns a new
// device object whose own fields hold the device, application and container handles; the object
// lives until SKF_DisConnectDev frees it.
SKF_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    if (szName == nullptr || szName[0] == '\0' || phDev == nullptr) return SAR_INVALIDPARAMERR;
    if (!valid_name(szName, kNameCapacity)) return SAR_INVALIDPARAMERR;
    ensure_key_dirs();
    HalcyonDevice* d = static_cast<HalcyonDevice*>(calloc(1, sizeof(HalcyonDevice)));
    if (d == nullptr) {
        LOGE("SKF_ConnectDev分配内存失败\n");
        return SAR_MEMORYERR;
    }
    std::string path = device_path(szName);
    /* "_" separates the parts of content-file names: a new device name
     * without it keeps them unambiguous. Existing devices keep their names. */
    struct stat st;
    // lstat failing means the name has no device file yet, so only a new name containing '_' is
    // refused; an existing one still connects.
    if (strchr(szName, '_') != nullptr && lstat(path.c_str(), &st) != 0) {
        free(d);
        return SAR_INVALIDPARAMERR;
    }
    // O_CREAT without O_TRUNC makes an empty device file when none exists and leaves an existing
    // one untouched, so the open below has a file to read.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        free(d);
        return SAR_FILEERR;
    }
    close(fd);
    {
        DevFile df;
        if (df.open(szName, true) != SAR_OK) {
            free(d);
            return SAR_FILEERR;
        }
        if (!df.has("DevInfo")) {
            LOGD("写入设备信息\n");
            std::string serial;
            char* pub = GetPubKeysFile(ukey_pubkey_dir().c_str());
            // The serial number is the device name itself when the public-key file lists it,
            // otherwise a number from genSpmID; pub may be null, which free accepts.
            if (pub != nullptr && CheckDevInPubKeysFile(pub, szName))
                serial = szName;
            else
                serial = std::to_string(genSpmID());
            free(pub);
            std::string add;
            // Starts the new section on a line of its own when the existing text does not end with
            // a line break.
            if (!df.text.empty() && df.text.back() != '\n' && df.text.back() != '\r') add += '\n';
            add += "[DevInfo]\nManufacturer=Orvantis\nLabel=HalcyonUKey\nIssuer=Orvantis\n";
            add += "SerialNumber=" + serial + "\n";
            std::string text = df.text + add;
            // The section is appended to the text as read and written back in one atomic
            // replacement instead of through set and commit.
            if (ini::write_atomic(df.path.c_str(), text.data(), text.size()) != 0) {
                free(d);
                return SAR_FILEERR;
            }
        }
    }
    usleep(100000);
    memcpy(d->info.devName, szName, strlen(szName) + 1);
    // Application and container handles handed out later are the addresses of these fields, so
    // they stay valid exactly as long as this device object.
    handle_open(&d->handle, kDeviceHandle);
    handle_open(&d->info.appHandle, kApplicationHandle);
    handle_open(&d->info.containerHandle, kContainerHandle);
    *phDev = d;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    // A null handle is accepted as already disconnected.
    if (hDev == nullptr) return SAR_OK;
    HalcyonDevice* d = dev_from_handle(hDev);
    if (d == nullptr) return SAR_INVALIDHANDLEERR;
    handle_close(&d->info.containerHandle);
    handle_close(&d->info.appHandle);
    handle_close(&d->handle);
    // The verified flags and names are wiped before the memory is freed; application and container
    // handles pointing into it are invalid from here on.
    secure_wipe(d, sizeof *d);
    free(d);
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    HalcyonDevice* d = dev_from_handle(hDev);
    if (d == nullptr) return bad_handle(hDev);
    if (pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    // A missing key gives an empty string; longer values are cut to cap - 1 bytes and
    // NUL-terminated, so a 40-byte label in a 32-byte field keeps 31 bytes.
    auto fill = [&](const char* key, char* field, size_t cap) {
        std::string v;
        df.get("DevInfo", key, &v);
        size_t n = v.size() < cap - 1 ? v.size() : cap - 1;
        memcpy(field, v.data(), n);
        field[n] = '\0';
    };
    fill("Label", pDevInfo->Label, sizeof pDevInfo->Label);
    fill("Manufacturer", pDevInfo->Manufacturer, sizeof pDevInfo->Manufacturer);
    fill("SerialNumber", pDevInfo->SerialNumber, sizeof pDevInfo->SerialNumber);
    fill("Issuer", pDevInfo->Issuer, sizeof pDevInfo->Issuer);
    // The version is fixed at 1.0 and not read from the device file.
    pDevInfo->Version.major = 1;
    pDevInfo->Version.minor = 0;
    return SAR_OK;
}

/* ---- PINs --------------------------------------------------------------- */

SKF_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                               ULONG* pulRetryCount) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szPIN == nullptr || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    // Up to 16 characters pass here; pin_matches never matches a 16-character PIN, and that
    // attempt is counted like any wrong one.
    if (strnlen(szPIN, 17) > 16) return SAR_PIN_LEN_RANGE;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    DevFile df;
    // Opened with the writable flag because verify_pin changes the error count.
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    ULONG rv = verify_pin(df, d, ulPINType, szPIN, pulRetryCount);
    /* A reset that does not reach the disk leaves the attempt counted. */
    if (df.commit() != SAR_OK) LOGW("SKF_VerifyPIN: the retry count could not be reset\n");
    return rv;
}

SKF_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                               LPSTR szNewPin, ULONG* pulRetryCount) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szOldPin == nullptr || szNewPin == nullptr || pulRetryCount == nullptr)
        return SAR_INVALIDPARAMERR;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    // Both PINs must be shorter than 16 characters, and a new PIN equal to the old one is refused
    // before any attempt is counted.
    if (strnlen(szOldPin, 16) >= 16 || strnlen(szNewPin, 16) >= 16) return SAR_PIN_LEN_RANGE;
    if (strcmp(szOldPin, szNewPin) == 0) return SAR_PIN_INVALID;
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    ULONG rv = verify_pin(df, d, ulPINType, szOldPin, pulRetryCount);
    if (rv == SAR_OK) {
        std::string s = sect("APP_", d->info.application);
        // The new PIN is stored through protect_pin; its error count was already reset by the
        // successful verify_pin.
        if (df.has(s.c_str()))
            df.set(s.c_str(), ulPINType == ADMIN_TYPE ? "adminPin" : "userPin",
                   protect_pin(szNewPin));
    }
    ULONG wr = df.commit();
    // A PIN error is reported ahead of the write result; with a verified PIN, a failed write
    // reports the commit's error.
    return rv != SAR_OK ? rv : wr;
}

// Uses the admin PIN of the open application, so *pulRetryCount reports admin retries when it is
// wrong. On success the user PIN is replaced and its error count cleared, which ends a user lock.
SKF_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                ULONG* pulRetryCount) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szAdminPIN == nullptr || szNewUserPIN == nullptr ||
        pulRetryCount == nullptr)
        return SAR_INVALIDPARAMERR;
    if (strnlen(szAdminPIN, 16) >= 16 || strnlen(szNewUserPIN, 16) >= 16) return SAR_PIN_LEN_RANGE;
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    ULONG rv = verify_pin(df, d, ADMIN_TYPE, szAdminPIN, pulRetryCount);
    if (rv == SAR_OK) {
        std::string s = sect("APP_", d->info.application);
        if (df.has(s.c_str())) {
            df.set(s.c_str(), "userPin", protect_pin(szNewUserPIN));
            df.set(s.c_str(), "userPinErrorCnt", "0");
        }
    }
    ULONG wr = df.commit();
    return rv != SAR_OK ? rv : wr;
}

SKF_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
    // Uses dev_from_app rather than app_dev, so it works on a handle with no application open.
    HalcyonDevice* d = dev_from_app(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    clear_security_state(d);
    return SAR_OK;
}

/* ---- applications --------------------------------------------------------- */

SKF_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                       DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                       DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                       HAPPLICATION* phApplication) {
    HalcyonDevice* d = dev_from_handle(hDev);
    if (d == nullptr) return bad_handle(hDev);
    if (szAppName == nullptr) return SAR_INVALIDPARAMERR;
    // The slot is cleared before the remaining arguments are checked, so any failure below leaves
    // this handle with no application or container open and no PIN verified.
    d->info.application[0] = '\0';
    d->info.container[0] = '\0';
    clear_security_state(d);
    if (szAdminPin == nullptr || szUserPin == nullptr || phApplication == nullptr)
        return SAR_INVALIDPARAMERR;
    if (strnlen(szAdminPin, 16) >= 16 || strnlen(szUserPin, 16) >= 16) return SAR_PIN_LEN_RANGE;
    if (!valid_name(szAppName, sizeof d->info.application)) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    std::string s = sect("APP_", szAppName);
    // A section found only by a case-insensitive match belongs to a name spelt differently, e.g.
    // "BANK" while "APP_Bank" exists.
    if (df.has(s.c_str()) && !app_section_exact(df, szAppName)) {
        LOGE("SKF_CreateApplication: the name is taken in another case\n");
        return SAR_APPLICATION_EXISTS;
    }
    // When the exact section already exists nothing is written: the PINs, retry limits and rights
    // passed in are ignored and the existing application is opened.
    if (!df.has(s.c_str())) {
        /* Containers or files that name an application without a section
         * stay out of reach: a new application of that name would take
         * them over with PINs of its own choosing. */
        if (app_exists(df, szAppName)) {
            LOGE("SKF_CreateApplication: objects of a deleted application remain\n");
            return SAR_APPLICATION_EXISTS;
        }
        /* New application names stay free of the content-name separator. */
        if (strchr(szAppName, '_') != nullptr) return SAR_INVALIDPARAMERR;
        if (strlen(szAppName) > kMaxAppName) return SAR_NAMELENERR;
        std::vector<std::string> names = app_names(df);
        bool known = false;
        for (auto& n : names) known = known || n == szAppName;
        // Example: with 32 names known, a 33rd new name is refused.
        if (!known && names.size() >= static_cast<size_t>(kMaxApps)) {
            LOGE("SKF_CreateApplication: a device holds at most %d applications\n", kMaxApps);
            return SAR_NO_ROOM;
        }
        df.set(s.c_str(), "adminPin", protect_pin(szAdminPin));
        // The retry limits are stored as given; a limit of 0 makes verify_pin report the PIN
        // locked on every attempt.
        df.set_int(s.c_str(), "adminPinRetryCnt", dwAdminPinRetryCount);
        df.set(s.c_str(), "userPin", protect_pin(szUserPin));
        df.set_int(s.c_str(), "userPinRetryCnt", dwUserPinRetryCount);
        // Read back by create_rights when files are created, and by file_rights for files written
        // without a record.
        df.set_int(s.c_str(), "right", dwCreateFileRights);
        if (df.commit() != SAR_OK) return SAR_FILEERR;
    }
    LOGD("SKF_CreateApplication:%s\n", szAppName);
    memcpy(d->info.application, szAppName, strlen(szAppName) + 1);
    *phApplication = &d->info.appHandle;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    HalcyonDevice* d = dev_from_handle(hDev);
    if (d == nullptr) return bad_handle(hDev);
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    std::vector<std::string> names = app_names(df);
    if (names.size() > static_cast<size_t>(kMaxApps)) names.resize(kMaxApps);
    ULONG size = 0;
    // Each name counts two bytes beyond its text, one more than it occupies: ["a", "bc"] reports 3
    // + 4 = 7 while 2 + 3 + 1 = 6 are written; an empty list reports 0.
    for (auto& n : names) size += static_cast<ULONG>(n.size() + 2);
    if (szAppName != nullptr) {
        // A buffer too small returns SAR_BUFFER_TOO_SMALL and leaves *pulSize as the caller passed
        // it.
        if (*pulSize < size) {
            LOGE("SKF_EnumApplication输入空间不足以保存所有应用信息\n");
            return SAR_BUFFER_TOO_SMALL;
        }
        char* p = szAppName;
        for (auto& n : names) {
            memcpy(p, n.c_str(), n.size() + 1);
            p += n.size() + 1;
        }
        /* The closing NUL fits whenever there is a name (each counts 2). */
        if (!names.empty() || *pulSize > 0) *p = '\0';
    }
    *pulSize = size;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    HalcyonDevice* d = dev_from_handle(hDev);
    if (d == nullptr) return bad_handle(hDev);
    if (szAppName == nullptr || szAppName[0] == '\0') return SAR_INVALIDPARAMERR;
    /* Deleting takes the application's administrator PIN, verified through
     * this device handle with the application open. */
    const bool adminHere = strcmp(d->info.application, szAppName) == 0 && d->adminVerified;
    d->info.application[0] = '\0';
    d->info.container[0] = '\0';
    clear_security_state(d);
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    const bool hasSection = app_section_exact(df, szAppName);
    // A name known neither by an exact section nor through leftover objects does not exist.
    if (!hasSection && !app_exists(df, szAppName)) return SAR_APPLICATION_NOT_EXISTS;
    /* Leftovers of an application without its section have no PIN to ask for. */
    if (hasSection && !adminHere) return SAR_USER_NOT_LOGGED_IN;
    char (*list)[32] = static_cast<char (*)[32]>(calloc(256, 32));
    if (list == nullptr) return SAR_MEMORYERR;
    // The section list is a snapshot taken before any deletion, so removing sections inside the
    // loop does not disturb it.
    int cnt = df.sections(list);
    for (int i = 0; i < cnt; i++) {
        std::string owner;
        if (has_prefix(list[i], "CONT_")) {
            // Ownership is matched exactly, so objects recorded for "bank" are not removed with
            // "Bank".
            if (df.get(list[i], "app", &owner) && owner == szAppName) df.del_section(list[i]);
        } else if (has_prefix(list[i], "FILE_")) {
            if (df.get(list[i], "app", &owner) && owner == szAppName) {
                std::string name;
                df.get(list[i], "name", &name);
                /* The name comes from the file: only a plain name is a path part. */
                if (valid_name(name.c_str(), 64) && valid_name(szAppName, 64) &&
                    content_is_ours(df, d->info.devName, szAppName, name.c_str()) == SAR_OK) {
                    std::string p = ukey_files_dir() + "/" + d->info.devName + "_" + szAppName +
                                    "_" + name;
                    LOGD("SKF_DeleteApplication filePath:%s\n", p.c_str());
                    remove(p.c_str());
                }
                // The record goes even when its content stays in place because the name is not
                // plain or the content is shared.
                df.del_section(list[i]);
            }
        }
    }
    free(list);
    // The application's own section is removed last and everything is written by one commit, so a
    // failed write leaves the device file as it was.
    if (hasSection) df.del_section(sect("APP_", szAppName).c_str());
    return df.commit();
}

SKF_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                     HAPPLICATION* phApplication) {
    HalcyonDevice* d = dev_from_handle(hDev);
    if (d == nullptr) return bad_handle(hDev);
    if (szAppName == nullptr || phApplication == nullptr)
        return SAR_INVALIDPARAMERR;
    // The name and its NUL must fit the slot.
    if (strnlen(szAppName, sizeof d->info.application) >= sizeof d->info.application)
        return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    char (*list)[32] = static_cast<char (*)[32]>(calloc(256, 32));
    if (list == nullptr) return SAR_MEMORYERR;
    int cnt = df.sections(list);
    bool match = false;
    // A section counts only when its tail matches exactly, and leftover containers or files also
    // make the name openable; such an application has no PINs, since verify_pin and create_rights
    // require its section.
    for (int i = 0; i < cnt && !match; i++) {
        std::string owner;
        if (has_prefix(list[i], "APP_"))
            match = strcmp(list[i] + 4, szAppName) == 0;
        else if (has_prefix(list[i], "CONT_") || has_prefix(list[i], "FILE_"))
            match = df.get(list[i], "app", &owner) && owner == szAppName;
    }
    free(list);
    if (!match) return SAR_APPLICATION_NOT_EXISTS;
    // Reopening the application already in the slot keeps its verified PINs and open container;
    // switching to another clears both.
    if (strcmp(d->info.application, szAppName) != 0) {
        clear_security_state(d);
        /* A container handle stays with the application it was opened in. */
        memset(d->info.container, 0, sizeof d->info.container);
    }
    memset(d->info.application, 0, sizeof d->info.application);
    memcpy(d->info.application, szAppName, strlen(szAppName) + 1);
    *phApplication = &d->info.appHandle;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    // A null handle counts as closed.
    if (hApplication == nullptr) return SAR_OK;
    HalcyonDevice* d = dev_from_app(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    // With the name emptied, app_dev refuses this application handle until another application is
    // opened.
    memset(d->info.application, 0, sizeof d->info.application);
    memset(d->info.container, 0, sizeof d->info.container);
    clear_security_state(d);
    return SAR_OK;
}

/* ---- files -------------------------------------------------------------- */

SKF_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                ULONG ulReadRights, ULONG ulWriteRights) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szFileName == nullptr) return SAR_INVALIDPARAMERR;
    // Checks run in this order: plain name, create-file rights, name length for a new record,
    // shared content; the content file is touched only after all of them pass.
    if (!valid_name(szFileName, 64)) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    if (!rights_met(create_rights(df, d), d)) return SAR_USER_NOT_LOGGED_IN;
    // The length limit applies only when the record is new, so an existing longer record can still
    // be created again.
    if (!df.has(sect("FILE_", szFileName).c_str()) && strlen(szFileName) > kMaxObjectName)
        return SAR_NAMELENERR;
    if (ULONG rv = content_is_ours(df, d->info.devName, d->info.application, szFileName); rv != SAR_OK) return rv;
    std::string p = content_path(d, szFileName);
    // O_TRUNC empties the content of an existing file, so creating it again clears its data.
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return SAR_FILEERR;
    close(fd);
    std::string s = sect("FILE_", szFileName);
    // An existing record is kept as it is, owner and rights included; only a new record takes this
    // call's size and rights.
    if (!df.has(s.c_str())) {
        df.set(s.c_str(), "app", d->info.application);
        df.set(s.c_str(), "name", szFileName);
        // The size is only recorded; SKF_ReadFile and SKF_WriteFile go by the content file's
        // actual length.
        df.set_int(s.c_str(), "size", ulFileSize);
        df.set_int(s.c_str(), "read", ulReadRights);
        df.set_int(s.c_str(), "write", ulWriteRights);
    }
    return df.commit();
}

SKF_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szFileName == nullptr) return SAR_INVALIDPARAMERR;
    if (!valid_name(szFileName, 64)) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    /* The record of the name belongs to another application: not ours. */
    std::string s = sect("FILE_", szFileName);
    const bool recorded = file_recorded_by(df, d->info.application, szFileName);
    // A record under this name owned by another application makes the file not exist for this one.
    if (df.has(s.c_str()) && !recorded) return SAR_FILE_NOT_EXIST;
    /* Deleting takes what writing takes. */
    if (!rights_met(file_rights(df, d, szFileName, true), d)) return SAR_USER_NOT_LOGGED_IN;
    if (ULONG rv = content_is_ours(df, d->info.devName, d->info.application, szFileName); rv != SAR_OK)
        return rv;
    // The result of remove is not checked, so deleting a file whose content is already gone still
    // succeeds.
    remove(content_path(d, szFileName).c_str());
    // Content written without a record has no section to remove.
    if (recorded) df.del_section(s.c_str());
    return df.commit();
}

SKF_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    // put_list handles the size query and the buffer-too-small case.
    return put_list(object_names(df, "FILE_"), szFileList, pulSize);
}

// Reads the record only: no name check, ownership or read rights apply, and missing keys give 0.
SKF_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                 FILEATTRIBUTE* pFileInfo) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szFileName == nullptr || pFileInfo == nullptr) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    std::string s = sect("FILE_", szFileName);
    if (!df.has(s.c_str())) return SAR_FILE_NOT_EXIST;
    memset(pFileInfo, 0, sizeof *pFileInfo);
    std::string name;
    df.get(s.c_str(), "name", &name);
    // FileName is cut to fit its field, which the memset above leaves NUL-terminated.
    size_t n = name.size() < sizeof pFileInfo->FileName - 1 ? name.size()
                                                            : sizeof pFileInfo->FileName - 1;
    memcpy(pFileInfo->FileName, name.data(), n);
    pFileInfo->FileSize = static_cast<ULONG>(df.get_int(s.c_str(), "size", 0));
    pFileInfo->ReadRights = static_cast<ULONG>(df.get_int(s.c_str(), "read", 0));
    pFileInfo->WriteRights = static_cast<ULONG>(df.get_int(s.c_str(), "write", 0));
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                              ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szFileName == nullptr || pulOutLen == nullptr ||
        (pbOutData == nullptr && ulSize > 0))
        return SAR_INVALIDPARAMERR;
    if (!valid_name(szFileName, 64)) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    // Read rights and shared content are checked before the content file is opened.
    if (!rights_met(file_rights(df, d, szFileName, false), d)) return SAR_USER_NOT_LOGGED_IN;
    if (ULONG rv = content_is_ours(df, d->info.devName, d->info.application, szFileName); rv != SAR_OK) return rv;
    std::string p = content_path(d, szFileName);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SAR_FILE_NOT_EXIST;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return SAR_READFILEERR;
    }
    // Summed in 64 bits so a large offset plus size cannot wrap: with 100 bytes of content, offset
    // 90 and size 20 give 110 and are refused.
    if (static_cast<unsigned long long>(ulOffset) + ulSize >
        static_cast<unsigned long long>(st.st_size)) {
        LOGE("SKF_ReadFile fileSize:%d\n", static_cast<int>(st.st_size));
        close(fd);
        return SAR_READFILEERR;
    }
    size_t got = 0;
    while (got < ulSize) {
        ssize_t n = pread(fd, pbOutData + got, ulSize - got, static_cast<off_t>(ulOffset + got));
        // An interrupted pread is retried; end of file or an error ends the loop and the bytes
        // read so far are reported.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    *pulOutLen = static_cast<ULONG>(got);
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                               BYTE* pbData, ULONG ulSize) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szFileName == nullptr || (pbData == nullptr && ulSize > 0))
        return SAR_INVALIDPARAMERR;
    if (!valid_name(szFileName, 64)) return SAR_INVALIDPARAMERR;
    DevFile df;
    // Opened with the read-only flag: writing content changes no record in the device file.
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    if (!rights_met(file_rights(df, d, szFileName, true), d)) return SAR_USER_NOT_LOGGED_IN;
    if (ULONG rv = content_is_ours(df, d->info.devName, d->info.application, szFileName); rv != SAR_OK) return rv;
    std::string p = content_path(d, szFileName);
    // Offset 0 replaces the whole content with exactly these bytes, so writing 3 bytes over 10
    // leaves 3, and ulSize 0 leaves it empty.
    if (ulOffset == 0) {
        /* A whole new content: replaced in one step, as device files are. */
        int err = ini::write_atomic(p.c_str(), pbData, ulSize);
        if (err == ENOENT || err == EACCES || err == ENOTDIR) return SAR_FILE_NOT_EXIST;
        return err == 0 ? SAR_OK : SAR_WRITEFILEERR;
    }
    /* Any other offset appends at the end of the content. */
    int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return SAR_FILE_NOT_EXIST;
    size_t put = 0;
    while (put < ulSize) {
        ssize_t n = write(fd, pbData + put, ulSize - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    // Success needs every byte written and fsync to succeed.
    bool ok = put == ulSize && fsync(fd) == 0;
    close(fd);
    return ok ? SAR_OK : SAR_WRITEFILEERR;
}

/* ---- containers ------------------------------------------------------------ */

SKF_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                     HCONTAINER* phContainer) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szContainerName == nullptr || phContainer == nullptr)
        return SAR_INVALIDPARAMERR;
    // The name goes through valid_name with the slot's size before any lookup.
    if (!valid_name(szContainerName, sizeof d->info.container)) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    std::string s = sect("CONT_", szContainerName);
    std::string owner;
    if (!df.has(s.c_str())) {
        // The length limit applies only to a new container name.
        if (strlen(szContainerName) > kMaxObjectName) return SAR_NAMELENERR;
        df.set(s.c_str(), "app", d->info.application);
        df.set(s.c_str(), "name", szContainerName);
        // The record is written before the slot changes, so a failed commit leaves the previous
        // container open.
        if (df.commit() != SAR_OK) return SAR_FILEERR;
    } else if (!df.get(s.c_str(), "app", &owner) || owner != d->info.application) {
        /* Container names are per device: this one is another application's. */
        return SAR_FILE_ALREADY_EXIST;
    }
    memset(d->info.container, 0, sizeof d->info.container);
    memcpy(d->info.container, szContainerName, strlen(szContainerName) + 1);
    *phContainer = &d->info.containerHandle;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szContainerName == nullptr) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    std::string s = sect("CONT_", szContainerName), owner;
    // Deleting a container that does not exist succeeds without any PIN.
    if (!df.has(s.c_str())) return SAR_OK;
    // A container of another application or without an "app" key is refused with SAR_FAIL.
    if (!df.get(s.c_str(), "app", &owner) || owner != d->info.application) return SAR_FAIL;
    /* The container's keys are the user's: deleting them takes the user PIN. */
    if (!d->userVerified) return SAR_USER_NOT_LOGGED_IN;
    // The slot's container name is not cleared here, so a handle opened on this container keeps
    // it.
    df.del_section(s.c_str());
    return df.commit();
}

SKF_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                   HCONTAINER* phContainer) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (szContainerName == nullptr || phContainer == nullptr)
        return SAR_INVALIDPARAMERR;
    // The name and its NUL must fit the slot.
    if (strnlen(szContainerName, sizeof d->info.container) >= sizeof d->info.container)
        return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    std::string s = sect("CONT_", szContainerName), owner;
    // A missing or foreign container reports SAR_FAIL and keeps the container already open.
    if (!df.has(s.c_str()) || !df.get(s.c_str(), "app", &owner) || owner != d->info.application)
        return SAR_FAIL;
    // Opening a container leaves the verified PINs as they are.
    memset(d->info.container, 0, sizeof d->info.container);
    memcpy(d->info.container, szContainerName, strlen(szContainerName) + 1);
    *phContainer = &d->info.containerHandle;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    HalcyonDevice* d = dev_from_container(hContainer);
    if (d == nullptr) return bad_handle(hContainer);
    // The handle itself stays valid; only the name in the slot is cleared.
    memset(d->info.container, 0, sizeof d->info.container);
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                   ULONG* pulSize) {
    HalcyonDevice* d = app_dev(hApplication);
    if (d == nullptr) return bad_handle(hApplication);
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    // Like SKF_EnumFiles, lists every container on the device through put_list.
    return put_list(object_names(df, "CONT_"), szContainerName, pulSize);
}
