// The conformance run: a scripted session over one device that calls every
// family of SKF functions with valid and invalid arguments and judges each
// result against what the interface promises.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "sar.h"

namespace skftool {
namespace {

// The order of these values matters: print() counts rows by each verdict's integer value in an
// array of 7, so a new verdict needs that array and the summary order updated too. run() treats
// Fail, Crash and Hang as failures of the run.
enum class Verdict { Pass, Fail, NotSupported, NotExported, Crash, Hang, Skipped };

// The three verdicts written in capitals are the ones that make run() exit with kExitMismatch. "?"
// is returned only for a value outside the enum.
const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Pass: return "pass";
        case Verdict::Fail: return "FAIL";
        case Verdict::NotSupported: return "not supported";
        case Verdict::NotExported: return "not exported";
        case Verdict::Crash: return "CRASH";
        case Verdict::Hang: return "HANG";
        case Verdict::Skipped: return "skipped";
    }
    return "?";
}

// One line of the report. call(), check_value(), skip() and a few direct pushes build them, and
// print() emits them in the order they were recorded.
struct Row {
    std::string function;
    std::string call;
    std::string result;     // the code's name, or what happened
    std::string expected;
    // Decided by call() from the result code, by check_value() from a comparison, or set directly
    // by the code that records the row.
    Verdict verdict;
    // The reason or the value actually seen, shown after the verdict; empty when there is nothing
    // to add.
    std::string note;
};

// What a call should return. `accept` lists the codes that pass; an empty
// list means "any error" (a refusal whose code the interface leaves open).
struct Expect {
    // Codes that count as a pass; call() additionally consults this list to decide whether
    // SAR_NOTSUPPORTYETERR was asked for.
    std::vector<uint32_t> accept;
    // The expectation as shown in the EXPECTED column.
    std::string text;
    static Expect ok() { return {{SAR_OK}, "SAR_OK"}; }
    // sar_name gives the code's printable name for the report.
    static Expect code(uint32_t c) { return {{c}, sar_name(c)}; }
    static Expect refused() { return {{}, "an error"}; }
    // With an empty list any non-SAR_OK code passes: refused() with SAR_OK fails, and with
    // SAR_PIN_INCORRECT it passes. Otherwise the code must equal one listed entry.
    bool matches(uint32_t rv) const {
        if (accept.empty()) return rv != SAR_OK;
        for (uint32_t a : accept)
            if (a == rv) return true;
        return false;
    }
};

// Published values of the SM2, SM3 and SM4 standards.
const char* const kSm2D = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
// Each 64-digit coordinate becomes 32 bytes. They are copied right-aligned into the 64-byte fields
// of the blobs below, at offset 32.
const char* const kSm2Px = "09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020";
const char* const kSm2Py = "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13";
// Used both as the expected SM3-with-Z digest in sm2() and as the hash that the published
// signature and ExtECCSign operate on.
const char* const kSm2E = "f0b43e94ba45accaace692ed534382eb17e6ab5a19ce7b31f4486fdfc0d28640";
const char* const kSm2R = "f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3";
const char* const kSm2S = "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa";
// The digest() cases compare the library's output, as bytes, with these strings after hexv().
const char* const kSm3Abc = "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0";
const char* const kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
// Serves three roles: the SM4 key, the plain text block in symmetric() and enveloped_import(), and
// the session key that is wrapped and imported.
const char* const kSm4Key = "0123456789abcdeffedcba9876543210";
const char* const kSm4Cipher = "681edf34d206965e86b3e94f536e4246";

// Dereferences the result of from_hex without a check, so it is meant only for the constants
// above, each of which must be well-formed hex.
Bytes hexv(const char* h) { return *from_hex(h); }

// Holds what the steps pass to each other: the device, application and container handles, the
// generated public key and the current PINs. run() calls the steps in a fixed order because each
// relies on handles opened by the earlier ones.
class Conformance {
public:
    // Only references are kept, so the Session and its library must outlive this object.
    explicit Conformance(Session& s) : s_(s), lib_(s.lib()) {}

    int run();

private:
    // One call whose result code is judged. `hostile` calls run in a child
    // process, so that a library that crashes or hangs on them is reported
    // as such instead of ending the run.
    uint32_t call(const std::string& fn, const std::string& desc, const Expect& e,
                  const std::function<ULONG()>& f, bool hostile = false, std::string note = {});
    // A check of data the library returned, after a call that succeeded.
    void check_value(const std::string& fn, const std::string& desc, bool ok, const std::string& note);
    // Records a Skipped row with the reason, without calling anything.
    void skip(const std::string& fn, const std::string& desc, const std::string& why);
    // Every recorded call goes through this test first, so a missing export becomes a NotExported
    // row instead of a call through an absent symbol.
    bool exported(const std::string& fn) { return lib_.has(fn); }

    // Sets dev_name_ and connects dev_; throws SkfError when no device is listed.
    void devices();
    // Creates or opens the application and sets app_; app_created_ is set only when the run made
    // the application itself.
    void applications();
    void existing_app();
    // Runs only on the run's own application, since it locks and unblocks the user PIN.
    void pins();
    void files();
    // Sets cont_, pub_ and have_key_, which sm2(), enveloped_import() and certificates() depend
    // on.
    void containers();
    void sm2();
    void enveloped_import();
    void symmetric();
    void digests();
    void macs();
    void rsa();
    void certificates();
    void handles();
    // Runs even after a step has thrown, so that what was opened or created gets closed or
    // removed.
    void cleanup();
    void print();
    uint32_t call_and_keep(const std::string& fn, const std::string& desc, const Expect& e,
                           const std::function<ULONG()>& f);

    Session& s_;
    SkfLibrary& lib_;
    std::vector<Row> rows_;
    // Taken from --dev when given, otherwise the first listed device; it stays empty only if the
    // list was empty.
    std::string dev_name_;
    // Null until SKF_ConnectDev succeeds; cleanup() disconnects only a non-null handle.
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER cont_ = nullptr;
    // Gates pins() and the deletion of the application in cleanup().
    bool app_created_ = false;
    // True only after SKF_GenECCKeyPair succeeded; the key checks and own-key signing skip their
    // calls without it.
    bool have_key_ = false;
    // The key SKF_GenECCKeyPair wrote in this process, later compared with the export and used to
    // verify own signatures.
    ECCPUBLICKEYBLOB pub_{};
    std::string app_name_;
    // Given at creation; later used to unblock the user PIN and to allow deletion in cleanup().
    std::string admin_pin_ = "Conf-Admin-1";
    // Replaced after each successful change or unblock, so every later SKF_VerifyPIN uses the PIN
    // the device currently holds.
    std::string user_pin_ = "Conf-User-1";
};

// A hostile call runs in a child, so whatever it writes (a length, a handle)
// stays there. Once the child has shown the call is safe, it is made again in
// this process for the outputs the following checks need.
uint32_t Conformance::call_and_keep(const std::string& fn, const std::string& desc, const Expect& e,
                                    const std::function<ULONG()>& f) {
    // The child's run only judges the code; its outputs are lost with the child.
    uint32_t rv = call(fn, desc, e, f, true);
    // The call is repeated in this process only when the child reported SAR_OK. That second code
    // is returned but not recorded, and f must be safe to run twice: the size query in
    // symmetric(), for example, re-initialises the encryption on each run.
    if (rv == SAR_OK) rv = f();
    return rv;
}

// Every judged call goes through here. The result is one row, and the raw code is returned so that
// callers can make their following checks depend on it.
uint32_t Conformance::call(const std::string& fn, const std::string& desc, const Expect& e,
                           const std::function<ULONG()>& f, bool hostile, std::string note) {
    // Starts as a pass; the verdict is overwritten below in every path.
    Row row{fn, desc, "", e.text, Verdict::Pass, std::move(note)};
    uint32_t rv = SAR_FAIL;
    // No call is made. SAR_NOTSUPPORTYETERR is returned so that tests for SAR_OK fail, and so that
    // applications() falls back to existing_app() when SKF_CreateApplication is not exported.
    if (!exported(fn)) {
        row.result = "-";
        row.verdict = Verdict::NotExported;
        rows_.push_back(row);
        return SAR_NOTSUPPORTYETERR;
    }
    if (hostile) {
        int fds[2];
        // Throws std::runtime_error, which is not one of the two exception types that run()
        // catches.
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        // Pending output is flushed first so that the child does not inherit a copy of it in its
        // buffer.
        std::cout.flush();
        pid_t pid = fork();
        // The child runs with a copy of this process's memory, so whatever f writes there never
        // reaches the parent.
        if (pid == 0) {
            close(fds[0]);
            // What the library or the C runtime says while failing stays out
            // of the report; the verdict tells.
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, STDOUT_FILENO);
                dup2(devnull, STDERR_FILENO);
            }
            // SIGALRM's default action ends the child after 10 s; the parent recognises that
            // signal as a hang.
            alarm(10);
            uint32_t code = f();
            // A short write ends the child with status 3 and no full code, which the parent
            // records as a crash.
            if (write(fds[1], &code, sizeof code) != sizeof code) _exit(3);
            // _exit ends the child at once, without running exit handlers or flushing the stdio
            // state it inherited.
            _exit(0);
        }
        // The parent must close its write end, so that read() sees end of file when the child dies
        // without writing; otherwise the read would wait forever.
        close(fds[1]);
        int status = 0;
        // Blocks until the child has written its code or has ended.
        ssize_t n = read(fds[0], &rv, sizeof rv);
        close(fds[0]);
        // Reaps the child so it does not linger as a zombie.
        waitpid(pid, &status, 0);
        // A child killed by a signal, or one that sent no complete code, means the call did not
        // return normally.
        if (WIFSIGNALED(status) || n != sizeof rv) {
            // Only SIGALRM from the alarm counts as a hang. Any other signal, SIGSEGV for example,
            // is reported as a crash named by strsignal.
            bool hang = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
            row.result = hang ? "no answer in 10 s" : std::string("signal ") + strsignal(WTERMSIG(status));
            row.verdict = hang ? Verdict::Hang : Verdict::Crash;
            rows_.push_back(row);
            // SAR_FAIL makes every caller's test for success fail, so dependent checks are not
            // made.
            return SAR_FAIL;
        }
    } else {
        // A call that is not hostile runs in this process, so its outputs (handles, lengths) stay
        // available to the caller.
        rv = f();
    }
    row.result = sar_name(rv);
    // "Not supported" is its own verdict, also where any refusal would pass.
    bool listed = std::find(e.accept.begin(), e.accept.end(), SAR_NOTSUPPORTYETERR) != e.accept.end();
    // For example, Expect::refused() would accept SAR_NOTSUPPORTYETERR as a non-OK code, but it is
    // recorded as NotSupported; only Expect::code(SAR_NOTSUPPORTYETERR) turns it into a pass.
    if (rv == SAR_NOTSUPPORTYETERR && !listed) row.verdict = Verdict::NotSupported;
    else if (e.matches(rv)) row.verdict = Verdict::Pass;
    else row.verdict = Verdict::Fail;
    rows_.push_back(row);
    return rv;
}

// The row shows only "as expected" or "differs"; the note, usually the value actually seen, is
// kept only when the check fails.
void Conformance::check_value(const std::string& fn, const std::string& desc, bool ok,
                              const std::string& note) {
    rows_.push_back({fn, desc, ok ? "as expected" : "differs", "the expected value",
                     ok ? Verdict::Pass : Verdict::Fail, ok ? "" : note});
}

// Both result and expected show "-"; the reason goes into the note.
void Conformance::skip(const std::string& fn, const std::string& desc, const std::string& why) {
    rows_.push_back({fn, desc, "-", "-", Verdict::Skipped, why});
}

void Conformance::devices() {
    // Filled by the size query with the length the list needs.
    ULONG size = 0;
    call("SKF_EnumDev", "size query (NULL list)", Expect::ok(),
         [&] { return SKF(lib_, SKF_EnumDev)(TRUE, nullptr, &size); });
    // Two zero bytes beyond the reported size keep the list double-NUL terminated even if the
    // library fills all of it; a size of 10 gives a 12-byte buffer.
    std::vector<char> list(size + 2, '\0');
    // In: the room given; out: the length written.
    ULONG got = size;
    if (call("SKF_EnumDev", "list of present devices", Expect::ok(),
             [&] { return SKF(lib_, SKF_EnumDev)(TRUE, list.data(), &got); }) == SAR_OK) {
        // At most got bytes are parsed, and never more than the buffer holds, in case the library
        // reports more than it had room for.
        auto names = split_names(list.data(), std::min<size_t>(got, list.size()));
        check_value("SKF_EnumDev", "list holds a device", !names.empty(), "empty list");
        // --dev replaces the first listed name, but only when the list is not empty.
        if (!names.empty()) dev_name_ = s_.opts().dev.empty() ? names.front() : s_.opts().dev;
    }
    // Only a list longer than 1 byte makes a 1-byte buffer too small, so the test is left out
    // otherwise.
    if (size > 1) {
        std::vector<char> small(1);
        ULONG one = 1;
        call("SKF_EnumDev", "buffer of 1 byte", Expect::code(SAR_BUFFER_TOO_SMALL),
             [&] { return SKF(lib_, SKF_EnumDev)(TRUE, small.data(), &one); }, true);
    }
    // Hostile, since a library may write through the NULL length pointer.
    call("SKF_EnumDev", "NULL length pointer", Expect::refused(),
         [&] { return SKF(lib_, SKF_EnumDev)(TRUE, list.data(), nullptr); }, true);
    // Stops the run: run() records the error and still calls cleanup(), which finds dev_ null.
    if (dev_name_.empty()) throw SkfError("SKF_EnumDev", SAR_NO_DEVICE_ERR, "no device to test");

    // Preset to absent, so a call that returns SAR_OK without writing the state fails the check.
    ULONG state = DEV_ABSENT_STATE;
    if (call("SKF_GetDevState", "present device", Expect::ok(),
             [&] { return SKF(lib_, SKF_GetDevState)(dev_name_.data(), &state); }) == SAR_OK)
        check_value("SKF_GetDevState", "state is present", state == DEV_PRESENT_STATE, "reported absent");
    // The local handle h is discarded; the call only needs to be refused.
    call("SKF_ConnectDev", "NULL name", Expect::refused(), [&] {
        DEVHANDLE h = nullptr;
        return SKF(lib_, SKF_ConnectDev)(nullptr, &h);
    }, true);
    // If the library connects anyway, that handle is disconnected, but only inside the child,
    // since the call is hostile.
    call("SKF_ConnectDev", "unknown name", Expect::refused(), [&] {
        DEVHANDLE h = nullptr;
        char name[] = "no-such-device-skftool";
        ULONG rv = SKF(lib_, SKF_ConnectDev)(name, &h);
        if (rv == SAR_OK && h != nullptr) SKF(lib_, SKF_DisConnectDev)(h);
        return rv;
    }, true);
    // Not hostile, so that dev_ is written in this process for every later step.
    check("SKF_ConnectDev", call("SKF_ConnectDev", "present device", Expect::ok(), [&] {
        return SKF(lib_, SKF_ConnectDev)(dev_name_.data(), &dev_);
    }));
    // The library writes into a raw buffer of kDevInfoRoom bytes, which is decoded with the layout
    // from the library's profile instead of being read through the DEVINFO type.
    uint8_t raw[kDevInfoRoom] = {};
    if (call("SKF_GetDevInfo", "connected device", Expect::ok(),
             [&] { return SKF(lib_, SKF_GetDevInfo)(dev_, reinterpret_cast<DEVINFO*>(raw)); }) == SAR_OK) {
        DevInfo d = decode_devinfo(raw, lib_.profile().layout);
        // Both the major version and the SM3 bit of AlgHashCap must hold; on failure the note
        // lists the version and the raw AlgHashCap value.
        check_value("SKF_GetDevInfo", "version is 1.0 and the hash capability names SM3",
                    d.version_major == 1 && (d.alg_hash & SGD_SM3) != 0,
                    "Version " + std::to_string(d.version_major) + "." + std::to_string(d.version_minor) +
                        ", AlgHashCap " + std::to_string(d.alg_hash));
    }
    call("SKF_GetDevInfo", "NULL structure", Expect::refused(),
         [&] { return SKF(lib_, SKF_GetDevInfo)(dev_, nullptr); }, true);

    uint8_t r1[32] = {}, r2[32] = {};
    // Both draws happen in one call, the second only if the first succeeded; the check then
    // compares their 32 bytes.
    if (call("SKF_GenRandom", "32 bytes, twice", Expect::ok(), [&] {
            ULONG rv = SKF(lib_, SKF_GenRandom)(dev_, r1, 32);
            return rv != SAR_OK ? rv : SKF(lib_, SKF_GenRandom)(dev_, r2, 32);
        }) == SAR_OK)
        check_value("SKF_GenRandom", "two draws differ", std::memcmp(r1, r2, 32) != 0, "identical");
    call("SKF_GenRandom", "NULL device handle", Expect::refused(),
         [&] { return SKF(lib_, SKF_GenRandom)(nullptr, r1, 8); }, true);
    // The lock and the unlock are judged separately, and the unlock follows whatever the lock
    // returned.
    call("SKF_LockDev", "lock for 1000 ms", Expect::ok(),
         [&] { return SKF(lib_, SKF_LockDev)(dev_, 1000); });
    call("SKF_UnlockDev", "unlock", Expect::ok(), [&] { return SKF(lib_, SKF_UnlockDev)(dev_); });
    skip("SKF_Transmit", "raw command", "commands are specific to each device");
    skip("SKF_ChangeDevAuthKey", "new device key", "would change the device's key");
    // SKF_DevAuth is tested at the start of applications() when a key file is given; without one
    // only this skip row appears.
    if (s_.opts().auth_key_file.empty()) {
        skip("SKF_DevAuth", "authentication", "give --auth-key FILE to test it");
    }
}

void Conformance::applications() {
    // The name "DEFAULT" is replaced by the run's own name, so that the application created and
    // later deleted is one of its own.
    app_name_ = s_.opts().app == "DEFAULT" ? "SKFTOOLCONF" : s_.opts().app;
    // Authenticates to the device before the application is created.
    if (!s_.opts().auth_key_file.empty()) {
        call("SKF_DevAuth", "challenge encrypted under the device key", Expect::ok(), [&] {
            Bytes key = read_key_file(s_.opts().auth_key_file, 16);
            ULONG rv = authenticate_device(lib_, dev_, key);
            // The key bytes are overwritten once they have been used.
            std::fill(key.begin(), key.end(), 0);
            return rv;
        });
    }
    // A leftover of an earlier run with --keep goes first.
    if (exported("SKF_DeleteApplication")) SKF(lib_, SKF_DeleteApplication)(dev_, app_name_.data());
    // Both PINs are given 5 tries, which pins() checks later.
    uint32_t rv = call("SKF_CreateApplication", "new application", Expect::ok(), [&] {
        return SKF(lib_, SKF_CreateApplication)(dev_, app_name_.data(), admin_pin_.data(), 5,
                                                user_pin_.data(), 5, SECURE_ANYONE_ACCOUNT, &app_);
    });
    // This also happens when SKF_CreateApplication is not exported, because call() returns this
    // code in that case.
    if (rv == SAR_NOTSUPPORTYETERR) {
        // A device whose applications are made by its issuer: the run uses
        // the existing one (--app) and leaves its PINs alone.
        existing_app();
        return;
    }
    check("SKF_CreateApplication", rv);
    // From here on pins() runs its lockout tests and cleanup() deletes the application.
    app_created_ = true;
    // Any handle a duplicate create opens anyway is closed in place, and only
    // SAR_APPLICATION_EXISTS passes.
    call("SKF_CreateApplication", "same name again", Expect::code(SAR_APPLICATION_EXISTS), [&] {
        HAPPLICATION a = nullptr;
        ULONG r = SKF(lib_, SKF_CreateApplication)(dev_, app_name_.data(), admin_pin_.data(), 5,
                                                   user_pin_.data(), 5, SECURE_ANYONE_ACCOUNT, &a);
        if (r == SAR_OK && a != nullptr) SKF(lib_, SKF_CloseApplication)(a);
        return r;
    });
    // The list gets a fixed 4096 bytes of room, and size tells the library how much room it has.
    std::vector<char> names(4096, '\0');
    ULONG size = static_cast<ULONG>(names.size());
    if (call("SKF_EnumApplication", "list", Expect::ok(),
             [&] { return SKF(lib_, SKF_EnumApplication)(dev_, names.data(), &size); }) == SAR_OK) {
        // Parsing is bounded by both the reported size and the buffer.
        auto list = split_names(names.data(), std::min<size_t>(size, names.size()));
        check_value("SKF_EnumApplication", "list holds the new application",
                    std::find(list.begin(), list.end(), app_name_) != list.end(), "missing");
    }
    call("SKF_OpenApplication", "unknown name", Expect::code(SAR_APPLICATION_NOT_EXISTS), [&] {
        HAPPLICATION a = nullptr;
        char name[] = "NO_SUCH_APP_SKFTOOL";
        ULONG r = SKF(lib_, SKF_OpenApplication)(dev_, name, &a);
        if (r == SAR_OK && a != nullptr) SKF(lib_, SKF_CloseApplication)(a);
        return r;
    });
    // The handle from the create is closed and the application reopened by name, which shows that
    // it persists on the device.
    call("SKF_CloseApplication", "handle from create", Expect::ok(),
         [&] { return SKF(lib_, SKF_CloseApplication)(app_); });
    // Cleared first, so a failed open leaves app_ null for cleanup().
    app_ = nullptr;
    check("SKF_OpenApplication", call("SKF_OpenApplication", "the new application", Expect::ok(), [&] {
        return SKF(lib_, SKF_OpenApplication)(dev_, app_name_.data(), &app_);
    }));
}

void Conformance::existing_app() {
    // Takes --app as given, including "DEFAULT". app_created_ stays false, so pins() skips its
    // tests and cleanup() does not delete the application.
    app_name_ = s_.opts().app;
    check("SKF_OpenApplication", call("SKF_OpenApplication", "existing application " + app_name_, Expect::ok(), [&] {
        return SKF(lib_, SKF_OpenApplication)(dev_, app_name_.data(), &app_);
    }));
    // Without a PIN source there is no login at all on the existing application.
    if (s_.pins().available()) {
        // Stored so that the re-login after SKF_ClearSecureState in sm2() uses this PIN.
        user_pin_ = s_.pins().next("user PIN");
        ULONG retries = 0;
        check("SKF_VerifyPIN", call("SKF_VerifyPIN", "user PIN of the existing application", Expect::ok(), [&] {
            return SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, user_pin_.data(), &retries);
        }));
    }
}

void Conformance::pins() {
    // The admin PIN is known only for an application the run created, and the lockout below needs
    // it to unblock the user PIN again.
    if (!app_created_) {
        skip("SKF_ChangePIN", "PIN changes, lockout, unblocking", "the application is not the run's own");
        return;
    }
    ULONG max = 0, remain = 0;
    // The default-PIN flag is read but not judged.
    uint32_t dflt = 0;
    if (call("SKF_GetPINInfo", "user PIN", Expect::ok(), [&] {
            return SKF(lib_, SKF_GetPINInfo)(app_, USER_TYPE, &max, &remain, reinterpret_cast<BOOL*>(&dflt));
        }) == SAR_OK)
        check_value("SKF_GetPINInfo", "5 of 5 tries", max == 5 && remain == 5,
                    std::to_string(remain) + " of " + std::to_string(max));
    // Preset to 99, so a library that does not report the count fails the check.
    ULONG retries = 99;
    char wrong[] = "Wrong-PIN-0";
    if (call("SKF_VerifyPIN", "wrong user PIN", Expect::code(SAR_PIN_INCORRECT),
             [&] { return SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, wrong, &retries); }) == SAR_PIN_INCORRECT)
        check_value("SKF_VerifyPIN", "4 tries left are reported", retries == 4, std::to_string(retries));
    call("SKF_VerifyPIN", "NULL PIN", Expect::refused(), [&] {
        ULONG r = 0;
        return SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, nullptr, &r);
    }, true);
    // 7 is neither USER_TYPE nor ADMIN_TYPE, so the call must be refused.
    call("SKF_VerifyPIN", "PIN type 7", Expect::refused(), [&] {
        ULONG r = 0;
        return SKF(lib_, SKF_VerifyPIN)(app_, 7, user_pin_.data(), &r);
    }, true);
    call("SKF_VerifyPIN", "right user PIN", Expect::ok(),
         [&] { return SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, user_pin_.data(), &retries); });
    std::string new_pin = "Conf-User-2";
    // user_pin_ changes only if the change succeeded, so the next verify uses whichever PIN the
    // device holds.
    if (call("SKF_ChangePIN", "user PIN", Expect::ok(), [&] {
            return SKF(lib_, SKF_ChangePIN)(app_, USER_TYPE, user_pin_.data(), new_pin.data(), &retries);
        }) == SAR_OK)
        user_pin_ = new_pin;
    call("SKF_VerifyPIN", "changed user PIN", Expect::ok(),
         [&] { return SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, user_pin_.data(), &retries); });
    // Five wrong tries lock the PIN; the admin PIN unblocks it.
    uint32_t last = SAR_OK;
    // These five tries are not recorded one by one; only the code of the last one is judged.
    for (int i = 0; i < 5; i++) last = SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, wrong, &retries);
    // The fifth wrong try may already report the lock or still report a wrong PIN; either is
    // accepted.
    rows_.push_back({"SKF_VerifyPIN", "five wrong tries", sar_name(last), "SAR_PIN_LOCKED or SAR_PIN_INCORRECT",
                     last == SAR_PIN_LOCKED || last == SAR_PIN_INCORRECT ? Verdict::Pass : Verdict::Fail, ""});
    // Even the right PIN must be refused while the PIN is locked.
    call("SKF_VerifyPIN", "right PIN while locked", Expect::code(SAR_PIN_LOCKED),
         [&] { return SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, user_pin_.data(), &retries); });
    std::string unblocked = "Conf-User-3";
    // Unblocking needs the admin PIN and sets a new user PIN, which becomes user_pin_ on success.
    if (call("SKF_UnblockPIN", "admin PIN, new user PIN", Expect::ok(), [&] {
            return SKF(lib_, SKF_UnblockPIN)(app_, admin_pin_.data(), unblocked.data(), &retries);
        }) == SAR_OK)
        user_pin_ = unblocked;
    // Leaves the user logged in, which is the state the file, container and signing steps run in.
    call("SKF_VerifyPIN", "user PIN after unblocking", Expect::ok(),
         [&] { return SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, user_pin_.data(), &retries); });
}

void Conformance::files() {
    char name[] = "conf.bin";
    char missing[] = "missing.bin";
    // 64 bytes; the write below ends at 8 + 48 = 56, inside the file.
    call("SKF_CreateFile", "64 bytes, anyone reads and writes", Expect::ok(), [&] {
        return SKF(lib_, SKF_CreateFile)(app_, name, 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
    });
    call("SKF_CreateFile", "same name again", Expect::code(SAR_FILE_ALREADY_EXIST), [&] {
        return SKF(lib_, SKF_CreateFile)(app_, name, 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
    });
    Bytes data(48);
    // The pattern 1, 8, 15, … shows a shifted or truncated read.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
    call("SKF_WriteFile", "48 bytes at offset 8", Expect::ok(),
         [&] { return SKF(lib_, SKF_WriteFile)(app_, name, 8, data.data(), 48); });
    Bytes back(48);
    ULONG len = 48;
    // Reads back from the same offset; both the length and the bytes must match.
    if (call("SKF_ReadFile", "the 48 bytes", Expect::ok(),
             [&] { return SKF(lib_, SKF_ReadFile)(app_, name, 8, 48, back.data(), &len); }) == SAR_OK)
        check_value("SKF_ReadFile", "bytes read equal bytes written", len == 48 && back == data, "differ");
    call("SKF_ReadFile", "missing file", Expect::code(SAR_FILE_NOT_EXIST), [&] {
        ULONG l = 16;
        return SKF(lib_, SKF_ReadFile)(app_, missing, 0, 16, back.data(), &l);
    });
    // Offset 60 plus 48 bytes is 108, past the 64-byte size, so the write must be refused; it is
    // hostile because a library may write past its buffer.
    call("SKF_WriteFile", "past the file's size", Expect::refused(),
         [&] { return SKF(lib_, SKF_WriteFile)(app_, name, 60, data.data(), 48); }, true);
    FILEATTRIBUTE fa{};
    if (call("SKF_GetFileInfo", "the file", Expect::ok(),
             [&] { return SKF(lib_, SKF_GetFileInfo)(app_, name, &fa); }) == SAR_OK)
        check_value("SKF_GetFileInfo", "size 64 and its rights", fa.FileSize == 64 &&
                    fa.ReadRights == SECURE_ANYONE_ACCOUNT && fa.WriteRights == SECURE_ANYONE_ACCOUNT,
                    "size " + std::to_string(fa.FileSize));
    std::vector<char> list(4096, '\0');
    ULONG size = static_cast<ULONG>(list.size());
    if (call("SKF_EnumFiles", "list", Expect::ok(),
             [&] { return SKF(lib_, SKF_EnumFiles)(app_, list.data(), &size); }) == SAR_OK) {
        auto names = split_names(list.data(), std::min<size_t>(size, list.size()));
        check_value("SKF_EnumFiles", "list holds the file",
                    std::find(names.begin(), names.end(), name) != names.end(), "missing");
    }
    // After the delete, the file's info must report SAR_FILE_NOT_EXIST.
    call("SKF_DeleteFile", "the file", Expect::ok(), [&] { return SKF(lib_, SKF_DeleteFile)(app_, name); });
    call("SKF_GetFileInfo", "deleted file", Expect::code(SAR_FILE_NOT_EXIST),
         [&] { return SKF(lib_, SKF_GetFileInfo)(app_, name, &fa); });
}

void Conformance::containers() {
    char name[] = "conf-sm2";
    if (call("SKF_CreateContainer", "new container", Expect::ok(),
             [&] { return SKF(lib_, SKF_CreateContainer)(app_, name, &cont_); }) != SAR_OK) {
        // Cleared so that certificates() skips its tests and cleanup() does not close a handle
        // that was never set.
        cont_ = nullptr;
        skip("SKF_GenECCKeyPair", "SM2 keys and signatures", "needs a container");
        return;
    }
    // A duplicate container must be refused with any code; a handle opened anyway is closed.
    call("SKF_CreateContainer", "same name again", Expect::refused(), [&] {
        HCONTAINER c = nullptr;
        ULONG r = SKF(lib_, SKF_CreateContainer)(app_, name, &c);
        if (r == SAR_OK && c != nullptr) SKF(lib_, SKF_CloseContainer)(c);
        return r;
    });
    std::vector<char> list(4096, '\0');
    ULONG size = static_cast<ULONG>(list.size());
    if (call("SKF_EnumContainer", "list", Expect::ok(),
             [&] { return SKF(lib_, SKF_EnumContainer)(app_, list.data(), &size); }) == SAR_OK) {
        auto names = split_names(list.data(), std::min<size_t>(size, list.size()));
        check_value("SKF_EnumContainer", "list holds the container",
                    std::find(names.begin(), names.end(), name) != names.end(), "missing");
    }
    // Uses whichever of the two names the library exports; the second is chosen when the first is
    // absent.
    const char* type_fn = exported("SKF_GetContainerType") ? "SKF_GetContainerType" : "SKF_GetContianerType";
    // Dispatches to the function that belongs to the chosen name.
    auto get_type = [&](ULONG* t) {
        return std::string(type_fn) == "SKF_GetContainerType" ? SKF(lib_, SKF_GetContainerType)(cont_, t)
                                                              : SKF(lib_, SKF_GetContianerType)(cont_, t);
    };
    // Preset to 99, so a type that is never written fails the check.
    ULONG type = 99;
    if (call(type_fn, "empty container", Expect::ok(), [&] { return get_type(&type); }) == SAR_OK)
        check_value(type_fn, "type is empty (0)", type == SKF_CONTAINER_TYPE_EMPTY, std::to_string(type));

    // An alias of pub_, so that the generated key outlives this step for sm2().
    ECCPUBLICKEYBLOB& pub = pub_;
    // Not hostile, so that both the container's key and pub_ exist in this process.
    have_key_ = call("SKF_GenECCKeyPair", "SM2 signing pair", Expect::ok(), [&] {
        return SKF(lib_, SKF_GenECCKeyPair)(cont_, SGD_SM2_1, &pub);
    }) == SAR_OK;
    if (have_key_ && call(type_fn, "after key generation", Expect::ok(), [&] { return get_type(&type); }) == SAR_OK)
        check_value(type_fn, "type is SM2 (2)", type == SKF_CONTAINER_TYPE_ECC, std::to_string(type));
    ULONG len = 0;
    // A NULL blob asks only for the size, which must equal the size of the blob type.
    if (have_key_ && call("SKF_ExportPublicKey", "size query (NULL blob)", Expect::ok(), [&] {
            return SKF(lib_, SKF_ExportPublicKey)(cont_, TRUE, nullptr, &len);
        }) == SAR_OK)
        check_value("SKF_ExportPublicKey", "size is that of ECCPUBLICKEYBLOB (132)",
                    len == sizeof(ECCPUBLICKEYBLOB), std::to_string(len));
    ECCPUBLICKEYBLOB exported_pub{};
    len = sizeof exported_pub;
    // The export is compared byte for byte with what SKF_GenECCKeyPair returned.
    if (have_key_ && call("SKF_ExportPublicKey", "signing key", Expect::ok(), [&] {
            return SKF(lib_, SKF_ExportPublicKey)(cont_, TRUE, reinterpret_cast<BYTE*>(&exported_pub), &len);
        }) == SAR_OK)
        check_value("SKF_ExportPublicKey", "equals the generated key",
                    std::memcmp(&exported_pub, &pub, sizeof pub) == 0, "differs");
    if (have_key_) {
        ECCPUBLICKEYBLOB small{};
        // 4 bytes of room cannot hold the key, so SAR_BUFFER_TOO_SMALL must come back; the call is
        // hostile in case the library writes the full blob anyway.
        ULONG one = 4;
        call("SKF_ExportPublicKey", "buffer of 4 bytes", Expect::code(SAR_BUFFER_TOO_SMALL), [&] {
            return SKF(lib_, SKF_ExportPublicKey)(cont_, TRUE, reinterpret_cast<BYTE*>(&small), &one);
        }, true);
    }

}

void Conformance::sm2() {
    ECCPUBLICKEYBLOB& pub = pub_;
    // SM3 with Z and a signature check against the published example.
    ECCPUBLICKEYBLOB ref{};
    // The published public key, with both coordinates right-aligned in 64-byte fields.
    ref.BitLen = 256;
    Bytes px = hexv(kSm2Px), py = hexv(kSm2Py);
    std::copy(px.begin(), px.end(), ref.XCoordinate + 32);
    std::copy(py.begin(), py.end(), ref.YCoordinate + 32);
    // The 16-character ID and the 14-byte message both go into the digest, so the result can be
    // compared with the published e.
    char id[] = "1234567812345678";
    char msg[] = "message digest";
    HANDLE h = nullptr;
    uint8_t e[32] = {};
    ULONG elen = 32;
    // With a public key and an ID, SKF_DigestInit is expected to prefix the Z value, so that the
    // digest equals e.
    if (call("SKF_DigestInit", "SM3 with public key and ID", Expect::ok(), [&] {
            return SKF(lib_, SKF_DigestInit)(dev_, SGD_SM3, &ref, reinterpret_cast<unsigned char*>(id), 16, &h);
        }) == SAR_OK) {
        ScopedHandle hh(lib_, h);
        if (call("SKF_Digest", "\"message digest\" with Z", Expect::ok(), [&] {
                return SKF(lib_, SKF_Digest)(h, reinterpret_cast<BYTE*>(msg), 14, e, &elen);
            }) == SAR_OK)
            check_value("SKF_Digest", "equals the published e", Bytes(e, e + 32) == hexv(kSm2E), to_hex(Bytes(e, e + 32)));
    }
    ECCSIGNATUREBLOB ref_sig{};
    // ee is the published e, used below for the published signature's verify and for
    // SKF_ExtECCSign.
    Bytes r = hexv(kSm2R), sv = hexv(kSm2S), ee = hexv(kSm2E);
    std::copy(r.begin(), r.end(), ref_sig.r + 32);
    std::copy(sv.begin(), sv.end(), ref_sig.s + 32);
    call("SKF_ECCVerify", "published signature", Expect::ok(),
         [&] { return SKF(lib_, SKF_ECCVerify)(dev_, &ref, ee.data(), 32, &ref_sig); });
    // One bit of the hash is flipped to make verification fail; the line after the check restores
    // it for the later uses of ee.
    ee[0] ^= 1;
    call("SKF_ECCVerify", "published signature, hash changed", Expect::refused(),
         [&] { return SKF(lib_, SKF_ECCVerify)(dev_, &ref, ee.data(), 32, &ref_sig); });
    ee[0] ^= 1;

    // The rest of this step signs with the container's key and needs the key generated in
    // containers().
    if (!have_key_) return;
    uint8_t hash[32];
    // A made-up 32-byte hash, bytes 0xA0 to 0xBF.
    for (int i = 0; i < 32; i++) hash[i] = static_cast<uint8_t>(0xA0 + i);
    ECCSIGNATUREBLOB sig{};
    if (call("SKF_ECCSignData", "32-byte hash", Expect::ok(),
             [&] { return SKF(lib_, SKF_ECCSignData)(cont_, hash, 32, &sig); }) == SAR_OK) {
        call("SKF_ECCVerify", "own signature", Expect::ok(),
             [&] { return SKF(lib_, SKF_ECCVerify)(dev_, &pub, hash, 32, &sig); });
        // s is right-aligned in 64 bytes, so byte 63 is its last byte.
        sig.s[63] ^= 1;
        call("SKF_ECCVerify", "own signature, s changed", Expect::refused(),
             [&] { return SKF(lib_, SKF_ECCVerify)(dev_, &pub, hash, 32, &sig); });
    }
    call("SKF_ECCSignData", "NULL signature", Expect::refused(),
         [&] { return SKF(lib_, SKF_ECCSignData)(cont_, hash, 32, nullptr); }, true);
    // After logging out, signing must fail with SAR_USER_NOT_LOGGED_IN.
    if (call("SKF_ClearSecureState", "log out", Expect::ok(),
             [&] { return SKF(lib_, SKF_ClearSecureState)(app_); }) == SAR_OK) {
        call("SKF_ECCSignData", "after logging out", Expect::code(SAR_USER_NOT_LOGGED_IN),
             [&] { return SKF(lib_, SKF_ECCSignData)(cont_, hash, 32, &sig); }, true);
        ULONG retries = 0;
        // Logs back in with user_pin_ without recording a row, so that later steps run logged in
        // as before.
        SKF(lib_, SKF_VerifyPIN)(app_, USER_TYPE, user_pin_.data(), &retries);
    }

    // Outside keys: the published key pair.
    ECCPRIVATEKEYBLOB priv{};
    // The published private key, right-aligned in the 64-byte field like the public coordinates.
    priv.BitLen = 256;
    Bytes d = hexv(kSm2D);
    std::copy(d.begin(), d.end(), priv.PrivateKey + 32);
    // 19 bytes of plain text, not a whole number of blocks.
    const char plain[] = "encryption standard";
    // Extra room after the structure for cipher text longer than the structure declares.
    Bytes room(sizeof(ECCCIPHERBLOB) + 64, 0);
    auto* ct = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
    // Encrypts to the published public key and decrypts with its private key, so the test needs no
    // container key.
    if (call("SKF_ExtECCEncrypt", "19 bytes to the published key", Expect::ok(), [&] {
            return SKF(lib_, SKF_ExtECCEncrypt)(dev_, &ref, reinterpret_cast<BYTE*>(const_cast<char*>(plain)),
                                                19, ct);
        }) == SAR_OK) {
        uint8_t out[64] = {};
        ULONG olen = sizeof out;
        // olen goes in as the room and must come back as 19, with the bytes equal to the plain
        // text.
        if (call("SKF_ExtECCDecrypt", "with the published private key", Expect::ok(),
                 [&] { return SKF(lib_, SKF_ExtECCDecrypt)(dev_, &priv, ct, out, &olen); }) == SAR_OK)
            check_value("SKF_ExtECCDecrypt", "plain text comes back",
                        olen == 19 && std::memcmp(out, plain, 19) == 0, "differs");
    }
    ECCSIGNATUREBLOB xsig{};
    // If SKF_ExtECCSign fails, SKF_ExtECCVerify is still tested against the published signature,
    // so one verify row is recorded either way.
    if (call("SKF_ExtECCSign", "published key, published e", Expect::ok(),
             [&] { return SKF(lib_, SKF_ExtECCSign)(dev_, &priv, ee.data(), 32, &xsig); }) == SAR_OK)
        call("SKF_ExtECCVerify", "that signature", Expect::ok(),
             [&] { return SKF(lib_, SKF_ExtECCVerify)(dev_, &ref, ee.data(), 32, &xsig); });
    else
        call("SKF_ExtECCVerify", "published signature", Expect::ok(),
             [&] { return SKF(lib_, SKF_ExtECCVerify)(dev_, &ref, ee.data(), 32, &ref_sig); });

    HANDLE session = nullptr;
    Bytes wrap(sizeof(ECCCIPHERBLOB) + 32, 0);
    // Only the code is judged; the session key handle is closed at once.
    call("SKF_ECCExportSessionKey", "SM4 key for the published public key", Expect::ok(), [&] {
        ULONG rv = SKF(lib_, SKF_ECCExportSessionKey)(cont_, SGD_SM4_ECB, &ref,
                                                      reinterpret_cast<ECCCIPHERBLOB*>(wrap.data()), &session);
        if (rv == SAR_OK && session != nullptr) SKF(lib_, SKF_CloseHandle)(session);
        return rv;
    });
    // Needs the container and its signing key; without them it returns without calling the import.
    enveloped_import();
}

// Imports the published key pair as the container's encryption pair, then a
// session key wrapped to it, and checks that the key encrypts like the same
// key set in the clear.
void Conformance::enveloped_import() {
    if (!exported("SKF_ImportECCKeyPair")) {
        // Recorded directly, because no call is made.
        rows_.push_back({"SKF_ImportECCKeyPair", "enveloped pair", "-", "SAR_OK", Verdict::NotExported, ""});
        return;
    }
    ECCPUBLICKEYBLOB sign_pub{};
    ULONG len = sizeof sign_pub;
    // The signing public key wraps k below; if it cannot be exported the step ends without a row.
    if (SKF(lib_, SKF_ExportPublicKey)(cont_, TRUE, reinterpret_cast<BYTE*>(&sign_pub), &len) != SAR_OK) return;
    Bytes k(16);
    // k is bytes 0x30 to 0x3F, the key that encrypts the private key in the envelope.
    for (int i = 0; i < 16; i++) k[i] = static_cast<uint8_t>(0x30 + i);
    // The private key right-aligned in 64 bytes, encrypted under k (ECB).
    Bytes d = hexv(kSm2D);
    Bytes field(64, 0);
    std::copy(d.begin(), d.end(), field.begin() + 32);
    Bytes env_room(sizeof(ENVELOPEDKEYBLOB) + 32, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(env_room.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    HANDLE kh = nullptr;
    // The private key field is encrypted under k by the library's own SM4-ECB. On any failure the
    // step ends without a row.
    if (SKF(lib_, SKF_SetSymmKey)(dev_, k.data(), SGD_SM4_ECB, &kh) != SAR_OK) return;
    {
        ScopedHandle keep(lib_, kh);
        BLOCKCIPHERPARAM p{};
        // 64 bytes in without padding give 64 bytes out, written into the envelope's encrypted
        // private key field.
        ULONG out_len = 64;
        if (SKF(lib_, SKF_EncryptInit)(kh, p) != SAR_OK ||
            SKF(lib_, SKF_Encrypt)(kh, field.data(), 64, env->cbEncryptedPriKey, &out_len) != SAR_OK)
            return;
    }
    env->PubKey.BitLen = 256;
    Bytes px = hexv(kSm2Px), py = hexv(kSm2Py);
    std::copy(px.begin(), px.end(), env->PubKey.XCoordinate + 32);
    std::copy(py.begin(), py.end(), env->PubKey.YCoordinate + 32);
    // k is encrypted to the container's signing key, which the library needs in order to open the
    // envelope.
    if (SKF(lib_, SKF_ExtECCEncrypt)(dev_, &sign_pub, k.data(), 16, &env->ECCCipherBlob) != SAR_OK) {
        skip("SKF_ImportECCKeyPair", "enveloped pair", "SKF_ExtECCEncrypt is needed to build it");
        return;
    }
    if (call("SKF_ImportECCKeyPair", "published pair under the signing key", Expect::ok(),
             [&] { return SKF(lib_, SKF_ImportECCKeyPair)(cont_, env); }) != SAR_OK)
        return;
    ECCPUBLICKEYBLOB enc_pub{};
    len = sizeof enc_pub;
    // FALSE selects the encryption key; both coordinates must equal those of the imported pair.
    if (call("SKF_ExportPublicKey", "encryption key", Expect::ok(), [&] {
            return SKF(lib_, SKF_ExportPublicKey)(cont_, FALSE, reinterpret_cast<BYTE*>(&enc_pub), &len);
        }) == SAR_OK)
        check_value("SKF_ExportPublicKey", "equals the imported public key",
                    std::memcmp(enc_pub.XCoordinate, env->PubKey.XCoordinate, 64) == 0 &&
                        std::memcmp(enc_pub.YCoordinate, env->PubKey.YCoordinate, 64) == 0,
                    "differs");
    // A session key wrapped to the imported encryption key.
    Bytes sk = hexv(kSm4Key);
    Bytes wrap_room(sizeof(ECCCIPHERBLOB) + 32, 0);
    auto* wrapped = reinterpret_cast<ECCCIPHERBLOB*>(wrap_room.data());
    // The session key is wrapped to the imported public key, so only the container's copy of that
    // private key can unwrap it.
    if (SKF(lib_, SKF_ExtECCEncrypt)(dev_, &env->PubKey, sk.data(), 16, wrapped) != SAR_OK) return;
    HANDLE imported = nullptr;
    if (call("SKF_ImportSessionKey", "SM4 key wrapped to the encryption key", Expect::ok(), [&] {
            // The length is the header up to Cipher plus the 16 bytes of cipher text.
            return SKF(lib_, SKF_ImportSessionKey)(cont_, SGD_SM4_ECB, wrap_room.data(),
                                                   static_cast<ULONG>(offsetof(ECCCIPHERBLOB, Cipher) + 16), &imported);
        }) != SAR_OK)
        return;
    ScopedHandle keep(lib_, imported);
    BLOCKCIPHERPARAM p{};
    // Encrypting the key's own bytes under it must give kSm4Cipher, the same expectation as in
    // symmetric().
    Bytes plain = hexv(kSm4Key), out(32);
    ULONG olen = 32;
    if (SKF(lib_, SKF_EncryptInit)(imported, p) == SAR_OK &&
        SKF(lib_, SKF_Encrypt)(imported, plain.data(), 16, out.data(), &olen) == SAR_OK) {
        // Trimmed to the length the library reported before the comparison.
        out.resize(olen);
        check_value("SKF_ImportSessionKey", "imported key encrypts the published block",
                    out == hexv(kSm4Cipher), to_hex(out));
    }
}

void Conformance::symmetric() {
    // The published test uses the same 16 bytes as key and as plain text.
    Bytes key = hexv(kSm4Key), plain = hexv(kSm4Key);
    HANDLE k = nullptr;
    if (call("SKF_SetSymmKey", "SM4-ECB key", Expect::ok(),
             [&] { return SKF(lib_, SKF_SetSymmKey)(dev_, key.data(), SGD_SM4_ECB, &k); }) != SAR_OK)
        return;
    ScopedHandle kh(lib_, k);
    // All zero: no IV and no padding.
    BLOCKCIPHERPARAM p{};
    Bytes out(32);
    ULONG len = 32;
    call("SKF_EncryptInit", "ECB, no padding", Expect::ok(), [&] { return SKF(lib_, SKF_EncryptInit)(k, p); });
    if (call("SKF_Encrypt", "published block", Expect::ok(), [&] {
            return SKF(lib_, SKF_Encrypt)(k, plain.data(), 16, out.data(), &len);
        }) == SAR_OK) {
        // Trimmed to the reported length, but never beyond the buffer.
        out.resize(std::min<size_t>(len, out.size()));
        check_value("SKF_Encrypt", "equals the published cipher text", out == hexv(kSm4Cipher), to_hex(out));
    }
    Bytes two(32);
    // Two blocks of bytes 0 to 31, the plain text of the following tests.
    for (int i = 0; i < 32; i++) two[i] = static_cast<uint8_t>(i);
    Bytes whole(32), parts(48);
    ULONG wl = 32;
    // A reference encryption, not recorded; whole_rv decides whether the comparison with the parts
    // is made.
    SKF(lib_, SKF_EncryptInit)(k, p);
    ULONG whole_rv = SKF(lib_, SKF_Encrypt)(k, two.data(), 32, whole.data(), &wl);
    ULONG l1 = 48, l2 = 32;
    if (call("SKF_EncryptUpdate", "two blocks in parts of 5 and 27 bytes", Expect::ok(), [&] {
            ULONG rv = SKF(lib_, SKF_EncryptInit)(k, p);
            if (rv != SAR_OK) return rv;
            // 5 bytes are less than a block, so the library may hold them back and output nothing;
            // l1 brings back the amount actually written.
            rv = SKF(lib_, SKF_EncryptUpdate)(k, two.data(), 5, parts.data(), &l1);
            if (rv != SAR_OK) return rv;
            ULONG first = l1;
            // The second update gets the remaining room: 48 minus what the first update wrote.
            l1 = static_cast<ULONG>(parts.size() - first);
            rv = SKF(lib_, SKF_EncryptUpdate)(k, two.data() + 5, 27, parts.data() + first, &l1);
            // l1 becomes the total written so far; for example 0 from the first part and 32 from
            // the second give 32.
            l1 += first;
            return rv;
        }) == SAR_OK) {
        if (call("SKF_EncryptFinal", "after the parts", Expect::ok(), [&] {
                // The final gets whatever room remains after the updates' output.
                l2 = static_cast<ULONG>(parts.size() - l1);
                return SKF(lib_, SKF_EncryptFinal)(k, parts.data() + l1, &l2);
            }) == SAR_OK && whole_rv == SAR_OK)
            check_value("SKF_EncryptUpdate", "parts give what one call gives",
                        l1 + l2 == 32 && std::equal(whole.begin(), whole.end(), parts.begin()), "differs");
    }
    Bytes dec(32);
    ULONG dl = 32;
    // Decrypts the one-shot cipher text; the decrypt is attempted only if the init succeeded.
    if (call("SKF_DecryptInit", "ECB, no padding", Expect::ok(), [&] { return SKF(lib_, SKF_DecryptInit)(k, p); }) ==
            SAR_OK &&
        call("SKF_Decrypt", "the two blocks", Expect::ok(),
             [&] { return SKF(lib_, SKF_Decrypt)(k, whole.data(), 32, dec.data(), &dl); }) == SAR_OK)
        check_value("SKF_Decrypt", "plain text comes back", dl == 32 && dec == two, "differs");
    ULONG dl1 = 32, dl2 = 32;
    Bytes dparts(64);
    // Only the codes of the update and the final are judged here, not the bytes.
    if (call("SKF_DecryptUpdate", "the two blocks in one part", Expect::ok(), [&] {
            ULONG rv = SKF(lib_, SKF_DecryptInit)(k, p);
            return rv != SAR_OK ? rv : SKF(lib_, SKF_DecryptUpdate)(k, whole.data(), 32, dparts.data(), &dl1);
        }) == SAR_OK)
        call("SKF_DecryptFinal", "after the part", Expect::ok(), [&] {
            dl2 = static_cast<ULONG>(dparts.size() - dl1);
            return SKF(lib_, SKF_DecryptFinal)(k, dparts.data() + dl1, &dl2);
        });
    // 17 bytes are not a whole number of blocks, so without padding the call must be refused. Each
    // hostile call re-initialises first, since the previous call may have left the key in any
    // state.
    call("SKF_Encrypt", "17 bytes without padding", Expect::refused(), [&] {
        SKF(lib_, SKF_EncryptInit)(k, p);
        ULONG l = 48;
        Bytes o(48);
        return SKF(lib_, SKF_Encrypt)(k, two.data(), 17, o.data(), &l);
    }, true);
    // 32 bytes of output do not fit in 8.
    call("SKF_Encrypt", "output buffer of 8 bytes", Expect::code(SAR_BUFFER_TOO_SMALL), [&] {
        SKF(lib_, SKF_EncryptInit)(k, p);
        ULONG l = 8;
        Bytes o(8);
        return SKF(lib_, SKF_Encrypt)(k, two.data(), 32, o.data(), &l);
    }, true);
    ULONG need = 0;
    // A size written in the child is lost, so call_and_keep repeats the query here. The lambda
    // resets need and re-initialises on each run, so both runs start alike.
    if (call_and_keep("SKF_Encrypt", "size query (NULL output)", Expect::ok(), [&] {
            SKF(lib_, SKF_EncryptInit)(k, p);
            need = 0;
            return SKF(lib_, SKF_Encrypt)(k, two.data(), 32, nullptr, &need);
        }) == SAR_OK)
        rows_.push_back({"SKF_Encrypt", "size query says 32", "reported " + std::to_string(need), "32",
                         need == 32 ? Verdict::Pass : Verdict::Fail, ""});

    // CBC, judged against CBC chained by hand over the library's own ECB.
    HANDLE kc = nullptr;
    // A second handle on the same key bytes, in CBC mode.
    if (call("SKF_SetSymmKey", "SM4-CBC key", Expect::ok(),
             [&] { return SKF(lib_, SKF_SetSymmKey)(dev_, key.data(), SGD_SM4_CBC, &kc); }) != SAR_OK)
        return;
    ScopedHandle kch(lib_, kc);
    BLOCKCIPHERPARAM pc{};
    // The IV is bytes 0 to 15.
    for (int i = 0; i < 16; i++) pc.IV[i] = static_cast<uint8_t>(i);
    pc.IVLen = 16;
    Bytes cbc(32);
    ULONG cl = 32;
    if (call("SKF_Encrypt", "CBC with an IV, two blocks", Expect::ok(), [&] {
            ULONG rv = SKF(lib_, SKF_EncryptInit)(kc, pc);
            return rv != SAR_OK ? rv : SKF(lib_, SKF_Encrypt)(kc, two.data(), 32, cbc.data(), &cl);
        }) == SAR_OK) {
        // Each plain block is XORed with the previous cipher block (the IV for the first) and
        // encrypted with the ECB key k; the outputs form the expected CBC text.
        Bytes chain(32), block(16);
        Bytes prev(pc.IV, pc.IV + 16);
        bool ok = true;
        // Stops at the first failed call, which then fails the check.
        for (int b = 0; b < 2 && ok; b++) {
            for (int i = 0; i < 16; i++) block[i] = two[b * 16 + i] ^ prev[i];
            ULONG bl = 16;
            ok = SKF(lib_, SKF_EncryptInit)(k, p) == SAR_OK &&
                 SKF(lib_, SKF_Encrypt)(k, block.data(), 16, chain.data() + b * 16, &bl) == SAR_OK;
            prev.assign(chain.begin() + b * 16, chain.begin() + b * 16 + 16);
        }
        check_value("SKF_Encrypt", "CBC equals ECB chained with the IV", ok && cl == 32 && cbc == chain,
                    "got " + to_hex(cbc));
    }
}

void Conformance::digests() {
    char abc[] = "abc";
    // Each case names the algorithm and its expected digest of "abc".
    struct Case {
        ULONG alg;
        const char* name;
        const char* digest;
    } cases[] = {{SGD_SM3, "SM3", kSm3Abc}, {SGD_SHA1, "SHA-1", kSha1Abc}};
    for (const auto& c : cases) {
        HANDLE h = nullptr;
        // The handle from the child's run is lost with the child, so the in-process repeat is what
        // supplies h.
        if (call_and_keep("SKF_DigestInit", std::string(c.name) + " without key (NULL key and ID)", Expect::ok(), [&] {
                return SKF(lib_, SKF_DigestInit)(dev_, c.alg, nullptr, nullptr, 0, &h);
            }) != SAR_OK)
            continue;
        ScopedHandle hh(lib_, h);
        // 64 bytes of room fit either digest; len brings back the actual length.
        uint8_t out[64] = {};
        ULONG len = sizeof out;
        // "abc" goes in as two updates, split after the first byte.
        if (call("SKF_DigestUpdate", std::string(c.name) + " \"a\" then \"bc\"", Expect::ok(), [&] {
                ULONG rv = SKF(lib_, SKF_DigestUpdate)(h, reinterpret_cast<BYTE*>(abc), 1);
                return rv != SAR_OK ? rv : SKF(lib_, SKF_DigestUpdate)(h, reinterpret_cast<BYTE*>(abc + 1), 2);
            }) == SAR_OK &&
            call("SKF_DigestFinal", c.name, Expect::ok(), [&] { return SKF(lib_, SKF_DigestFinal)(h, out, &len); }) ==
                SAR_OK)
            check_value("SKF_DigestFinal", std::string(c.name) + "(\"abc\") equals the published digest",
                        Bytes(out, out + std::min<size_t>(len, 64)) == hexv(c.digest),
                        to_hex(Bytes(out, out + std::min<size_t>(len, 64))));
    }
    HANDLE h = nullptr;
    // A handle for the buffer test, opened without a row; if the init fails the test is left out.
    if (SKF(lib_, SKF_DigestInit)(dev_, SGD_SM3, nullptr, nullptr, 0, &h) == SAR_OK) {
        ScopedHandle hh(lib_, h);
        // 8 bytes cannot hold a 32-byte SM3 digest.
        call("SKF_Digest", "output buffer of 8 bytes", Expect::code(SAR_BUFFER_TOO_SMALL), [&] {
            uint8_t small[8];
            ULONG len = sizeof small;
            return SKF(lib_, SKF_Digest)(h, reinterpret_cast<BYTE*>(abc), 3, small, &len);
        }, true);
    }
}

void Conformance::macs() {
    Bytes key = hexv(kSm4Key);
    HANDLE k = nullptr;
    // The key is set without a row; only failure to set it is recorded, as a skip.
    if (!exported("SKF_SetSymmKey") || SKF(lib_, SKF_SetSymmKey)(dev_, key.data(), SGD_SM4_ECB, &k) != SAR_OK) {
        skip("SKF_MacInit", "MAC", "needs a key from SKF_SetSymmKey");
        return;
    }
    ScopedHandle kh(lib_, k);
    BLOCKCIPHERPARAM p{};
    // The IV bytes stay zero, and IVLen says they are 16.
    p.IVLen = 16;
    HANDLE m = nullptr;
    if (call("SKF_MacInit", "SM4 key, zero IV", Expect::ok(), [&] { return SKF(lib_, SKF_MacInit)(k, &p, &m); }) !=
        SAR_OK)
        return;
    ScopedHandle mh(lib_, m);
    Bytes data(32);
    // Two blocks of bytes 0x40 to 0x5F.
    for (int i = 0; i < 32; i++) data[i] = static_cast<uint8_t>(0x40 + i);
    uint8_t mac[16] = {};
    ULONG len = sizeof mac;
    if (call("SKF_Mac", "two blocks", Expect::ok(),
             [&] { return SKF(lib_, SKF_Mac)(m, data.data(), 32, mac, &len); }) != SAR_OK)
        return;
    // CBC-MAC by hand over the library's ECB.
    BLOCKCIPHERPARAM ecb{};
    // chain starts as the zero IV. Each block is XORed with it and encrypted with ECB, and the
    // output becomes the next chain value, so the final chain is the expected MAC.
    Bytes chain(16, 0), block(16);
    bool ok = true;
    for (int b = 0; b < 2 && ok; b++) {
        for (int i = 0; i < 16; i++) block[i] = data[b * 16 + i] ^ chain[i];
        ULONG bl = 16;
        ok = SKF(lib_, SKF_EncryptInit)(k, ecb) == SAR_OK &&
             SKF(lib_, SKF_Encrypt)(k, block.data(), 16, chain.data(), &bl) == SAR_OK;
    }
    // The MAC must be exactly 16 bytes and equal the hand-made CBC-MAC.
    check_value("SKF_Mac", "equals CBC-MAC over the library's ECB", ok && len == 16 && Bytes(mac, mac + 16) == chain,
                to_hex(Bytes(mac, mac + std::min<size_t>(len, 16))));
    HANDLE m2 = nullptr;
    // A fresh MAC handle with the same key and IV, so its result should match the one-shot MAC.
    if (SKF(lib_, SKF_MacInit)(k, &p, &m2) == SAR_OK) {
        ScopedHandle mh2(lib_, m2);
        uint8_t mac2[16] = {};
        ULONG len2 = sizeof mac2;
        // The same 32 bytes go in as two updates of one block each.
        if (call("SKF_MacUpdate", "the same blocks one at a time", Expect::ok(), [&] {
                ULONG rv = SKF(lib_, SKF_MacUpdate)(m2, data.data(), 16);
                return rv != SAR_OK ? rv : SKF(lib_, SKF_MacUpdate)(m2, data.data() + 16, 16);
            }) == SAR_OK &&
            call("SKF_MacFinal", "after the parts", Expect::ok(), [&] { return SKF(lib_, SKF_MacFinal)(m2, mac2, &len2); }) ==
                SAR_OK)
            check_value("SKF_MacFinal", "parts give what one call gives",
                        len2 == len && std::memcmp(mac, mac2, 16) == 0, "differs");
    }
}

void Conformance::rsa() {
    char name[] = "conf-rsa";
    HCONTAINER c = nullptr;
    // The container is made without a row; if that fails, a skip row is recorded.
    if (!exported("SKF_CreateContainer") || SKF(lib_, SKF_CreateContainer)(app_, name, &c) != SAR_OK) {
        skip("SKF_GenRSAKeyPair", "RSA", "needs a container");
        return;
    }
    RSAPUBLICKEYBLOB pub{};
    if (call("SKF_GenRSAKeyPair", "1024 bits", Expect::ok(),
             [&] { return SKF(lib_, SKF_GenRSAKeyPair)(c, 1024, &pub); }) == SAR_OK) {
        // A 20-byte hash of bytes 0 to 19.
        uint8_t hash[20];
        for (int i = 0; i < 20; i++) hash[i] = static_cast<uint8_t>(i);
        // 256 bytes of room; a 1024-bit key gives a 128-byte signature.
        uint8_t sig[256];
        ULONG len = sizeof sig;
        if (call("SKF_RSASignData", "20-byte hash", Expect::ok(),
                 [&] { return SKF(lib_, SKF_RSASignData)(c, hash, 20, sig, &len); }) == SAR_OK) {
            call("SKF_RSAVerify", "own signature", Expect::ok(),
                 [&] { return SKF(lib_, SKF_RSAVerify)(dev_, &pub, hash, 20, sig, len); });
            // Flips one bit in the last byte of the signature actually returned.
            sig[len - 1] ^= 1;
            call("SKF_RSAVerify", "own signature, changed", Expect::refused(),
                 [&] { return SKF(lib_, SKF_RSAVerify)(dev_, &pub, hash, 20, sig, len); });
        }
    }
    // Closed and deleted whatever the results above and whatever --keep says; neither code is
    // recorded.
    SKF(lib_, SKF_CloseContainer)(c);
    SKF(lib_, SKF_DeleteContainer)(app_, name);
}

void Conformance::certificates() {
    if (cont_ == nullptr) {
        skip("SKF_ImportCertificate", "certificates", "needs a container");
        return;
    }
    // A DER SEQUENCE of 300 bytes: long enough to need more than one
    // short transfer on some devices.
    Bytes cert = der_tlv(0x30, Bytes(296, 0x5A));
    if (call("SKF_ImportCertificate", "signing certificate, 300 bytes", Expect::ok(), [&] {
            return SKF(lib_, SKF_ImportCertificate)(cont_, TRUE, cert.data(), static_cast<ULONG>(cert.size()));
        }) != SAR_OK)
        return;
    ULONG len = 0;
    // A NULL buffer asks only for the length, which must equal the imported 300 bytes.
    if (call("SKF_ExportCertificate", "size query (NULL buffer)", Expect::ok(),
             [&] { return SKF(lib_, SKF_ExportCertificate)(cont_, TRUE, nullptr, &len); }) == SAR_OK)
        check_value("SKF_ExportCertificate", "size is 300", len == cert.size(), std::to_string(len));
    // The buffer is exactly the certificate's size.
    Bytes back(cert.size());
    len = static_cast<ULONG>(back.size());
    if (call("SKF_ExportCertificate", "signing certificate", Expect::ok(),
             [&] { return SKF(lib_, SKF_ExportCertificate)(cont_, TRUE, back.data(), &len); }) == SAR_OK)
        check_value("SKF_ExportCertificate", "bytes equal the imported ones", back == cert, "differ");
    // FALSE selects the encryption certificate, which this run never imports, so the export must
    // be refused.
    call("SKF_ExportCertificate", "encryption certificate never imported", Expect::refused(), [&] {
        Bytes b(512);
        ULONG l = static_cast<ULONG>(b.size());
        return SKF(lib_, SKF_ExportCertificate)(cont_, FALSE, b.data(), &l);
    });
}

void Conformance::handles() {
    // Handles of the wrong kind and handles already closed: a library must
    // refuse them, never crash.
    bool standard_name = exported("SKF_GetContainerType") || !exported("SKF_GetContianerType");
    // Passes the device handle where a container handle belongs.
    call(standard_name ? "SKF_GetContainerType" : "SKF_GetContianerType", "device handle given as container",
         Expect::refused(), [&] {
             ULONG t = 0;
             return standard_name ? SKF(lib_, SKF_GetContainerType)(dev_, &t) : SKF(lib_, SKF_GetContianerType)(dev_, &t);
         }, true);
    call("SKF_CloseApplication", "NULL handle", Expect::refused(),
         [&] { return SKF(lib_, SKF_CloseApplication)(nullptr); }, true);
    Bytes key = hexv(kSm4Key);
    HANDLE k = nullptr;
    // A fresh key handle is closed through a recorded call and then used again; that use is
    // hostile, since a library may act on a handle it has already released.
    if (SKF(lib_, SKF_SetSymmKey)(dev_, key.data(), SGD_SM4_ECB, &k) == SAR_OK) {
        call("SKF_CloseHandle", "session key", Expect::ok(), [&] { return SKF(lib_, SKF_CloseHandle)(k); });
        call("SKF_Encrypt", "with the closed key", Expect::refused(), [&] {
            uint8_t in[16] = {}, out[16];
            ULONG l = 16;
            return SKF(lib_, SKF_Encrypt)(k, in, 16, out, &l);
        }, true);
    }
}

void Conformance::cleanup() {
    // The container is always closed; it is deleted only without --keep, by the same name
    // containers() used.
    if (cont_ != nullptr) {
        call("SKF_CloseContainer", "the container", Expect::ok(), [&] { return SKF(lib_, SKF_CloseContainer)(cont_); });
        cont_ = nullptr;
        if (!s_.opts().keep) {
            char name[] = "conf-sm2";
            call("SKF_DeleteContainer", "the container", Expect::ok(),
                 [&] { return SKF(lib_, SKF_DeleteContainer)(app_, name); });
        }
    }
    bool app_deleted = false;
    // Tried only for an application the run created, while it is still open, and never with
    // --keep.
    if (app_ != nullptr && app_created_ && !s_.opts().keep) {
        // Libraries that guard deletion want the admin PIN verified on the
        // open application, so the run removes its own application while it
        // still holds it; the plain close-then-delete below is the fallback.
        ULONG retries = 0;
        // If either call fails, no row is recorded for it, and the close and delete below take
        // over.
        if (SKF(lib_, SKF_VerifyPIN)(app_, ADMIN_TYPE, admin_pin_.data(), &retries) == SAR_OK &&
            SKF(lib_, SKF_DeleteApplication)(dev_, app_name_.data()) == SAR_OK) {
            rows_.push_back({"SKF_DeleteApplication", "the open application, admin PIN verified", "SAR_OK", "SAR_OK",
                             Verdict::Pass, ""});
            app_deleted = true;
        }
    }
    // A deleted application's handle is not closed; it is only cleared.
    if (app_ != nullptr) {
        if (!app_deleted)
            call("SKF_CloseApplication", "the application", Expect::ok(),
                 [&] { return SKF(lib_, SKF_CloseApplication)(app_); });
        app_ = nullptr;
    }
    // The fallback: a plain delete after the close, for an own application that has not been
    // deleted yet.
    if (app_created_ && !s_.opts().keep && !app_deleted)
        call("SKF_DeleteApplication", "the application", Expect::ok(),
             [&] { return SKF(lib_, SKF_DeleteApplication)(dev_, app_name_.data()); });
    if (dev_ != nullptr) {
        // d keeps the handle after dev_ is cleared, so that it can be offered a second time.
        DEVHANDLE d = dev_;
        call("SKF_DisConnectDev", "the device", Expect::ok(), [&] { return SKF(lib_, SKF_DisConnectDev)(d); });
        dev_ = nullptr;
        // Disconnecting the same handle twice must be refused; hostile in case the library acts on
        // the released handle.
        call("SKF_DisConnectDev", "the same handle again", Expect::refused(),
             [&] { return SKF(lib_, SKF_DisConnectDev)(d); }, true);
    }
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void Conformance::print() {
    // Indexed by each verdict's integer value; 7 is the number of verdicts.
    int counts[7] = {};
    for (const auto& r : rows_) counts[static_cast<int>(r.verdict)]++;
    // Fixes the order of the summary, which is the enum's own order.
    const Verdict order[] = {Verdict::Pass, Verdict::Fail, Verdict::NotSupported, Verdict::NotExported,
                             Verdict::Crash, Verdict::Hang, Verdict::Skipped};
    // JSON output is a single object holding the library, its family, the device, every row and
    // the summary counts.
    if (s_.opts().json) {
        std::cout << "{\"library\": " << json_string(lib_.path()) << ", \"family\": "
                  << json_string(lib_.profile().family) << ", \"device\": " << json_string(dev_name_)
                  << ",\n \"rows\": [\n";
        for (size_t i = 0; i < rows_.size(); i++) {
            const Row& r = rows_[i];
            std::cout << "  {\"function\": " << json_string(r.function) << ", \"call\": " << json_string(r.call)
                      << ", \"result\": " << json_string(r.result) << ", \"expected\": " << json_string(r.expected)
                      << ", \"verdict\": " << json_string(verdict_name(r.verdict))
                      << ", \"note\": " << json_string(r.note) << "}" << (i + 1 < rows_.size() ? "," : "") << "\n";
        }
        std::cout << " ],\n \"summary\": {";
        for (size_t i = 0; i < std::size(order); i++)
            std::cout << (i ? ", " : "") << json_string(verdict_name(order[i])) << ": "
                      << counts[static_cast<int>(order[i])];
        std::cout << "}}\n";
        return;
    }
    // Plain text is a header, a fixed-width table and a summary line.
    outf("library: %s (%s)\ndevice:  %s\n\n", lib_.path().c_str(), lib_.profile().family.c_str(),
                dev_name_.c_str());
    // The columns are fixed widths; a longer value pushes the rest of its line to the right.
    outf("%-32s %-46s %-28s %-22s %s\n", "FUNCTION", "CALL", "RESULT", "EXPECTED", "VERDICT");
    for (const auto& r : rows_) {
        // The note follows the verdict after ": ", only when it is not empty.
        outf("%-32s %-46s %-28s %-22s %s%s%s\n", r.function.c_str(), r.call.c_str(), r.result.c_str(),
                    r.expected.c_str(), verdict_name(r.verdict), r.note.empty() ? "" : ": ", r.note.c_str());
    }
    outf("\nsummary:");
    for (size_t i = 0; i < std::size(order); i++)
        outf("%s %d %s", i ? "," : "", counts[static_cast<int>(order[i])], verdict_name(order[i]));
    outf("\n");
}

// Each step relies on state from the earlier ones: dev_ from devices(), app_ from applications(),
// cont_ and have_key_ from containers().
int Conformance::run() {
    try {
        devices();
        applications();
        pins();
        files();
        containers();
        sm2();
        symmetric();
        digests();
        macs();
        rsa();
        certificates();
        // An SkfError or NotExported thrown by any step skips the remaining steps.
        handles();
    } catch (const SkfError& e) {
        // A step the rest depends on failed; what was recorded still counts.
        rows_.push_back({e.function, "(run stopped here)", sar_name(e.code), "SAR_OK", Verdict::Fail, e.detail});
    } catch (const NotExported& e) {
        // A required function is missing; the row names it.
        rows_.push_back({e.function, "(run stopped here)", "-", "exported", Verdict::NotExported, ""});
    }
    // Runs after a normal end and after a stop alike, so handles are closed and created objects
    // removed in both cases.
    cleanup();
    print();
    // Only Fail, Crash and Hang rows give kExitMismatch; rows marked not supported, not exported
    // or skipped leave the exit code at kExitOk.
    for (const auto& r : rows_)
        if (r.verdict == Verdict::Fail || r.verdict == Verdict::Crash || r.verdict == Verdict::Hang)
            return kExitMismatch;
    return kExitOk;
}

}  // namespace

// Builds one Conformance over the session, runs it once and returns its exit code.
int run_conformance(Session& s) { return Conformance(s).run(); }

}  // namespace skftool
