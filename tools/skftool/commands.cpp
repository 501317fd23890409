/*
 * Implements the tool's subcommands over an SKF library, and the command table that find_command
 * searches by name. Each cmd_ function takes a Session supplying parsed options, the loaded
 * library and device, application and container handles. It resolves exports with SKF(lib, name),
 * passes each return code with the function's name to check, and returns an exit code. Data
 * formats go through the codec helpers, and PIN copies are wiped with wipe. Errors leave as
 * UsageError, InputError or SkfError thrown to the caller.
 */
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "sar.h"

namespace skftool {
namespace {

using Clock = std::chrono::steady_clock;

// Positional argument i. Index 0 is the subcommand, so the first operand after it is i = 1; a
// missing one is a usage error naming `what`.
const std::string& arg(Session& s, size_t i, const char* what) {
    if (s.opts().args.size() <= i) throw UsageError(std::string("missing ") + what);
    return s.opts().args[i];
}

// The subcommand, or `fallback` when none is given, so a bare `devices` means `devices list`.
std::string sub(Session& s, const char* fallback) {
    return s.opts().args.empty() ? fallback : s.opts().args[0];
}

// Casts away const for SKF prototypes that take a non-const char* name. The string must outlive
// the call.
char* cstr(const std::string& v) { return const_cast<char*>(v.c_str()); }

void print_names(const std::vector<std::string>& names) {
    for (const auto& n : names) std::cout << n << "\n";
}

// Reads a multi-string list through the two-call size protocol.
template <class F>
std::vector<std::string> list_names(const char* fn, F call) {
    // The first call with a null buffer asks for the size; zero means an empty list and skips the
    // second call.
    ULONG size = 0;
    check(fn, call(nullptr, &size));
    if (size == 0) return {};
    // Two extra zero bytes keep the list double-NUL terminated even when the library writes all
    // `size` bytes. The returned length is capped at the buffer before split_names reads it.
    std::vector<char> buf(size + 2, '\0');
    ULONG got = size;
    check(fn, call(buf.data(), &got));
    return split_names(buf.data(), std::min<size_t>(got, buf.size()));
}

// Known SECURE_* values by name; any other value is printed as hex, for example 0x10 as "0x10".
std::string rights_name(uint32_t r) {
    switch (r) {
        case SECURE_NEVER_ACCOUNT: return "never";
        case SECURE_ADM_ACCOUNT: return "admin";
        case SECURE_USER_ACCOUNT: return "user";
        case SECURE_ANYONE_ACCOUNT: return "anyone";
        default: {
            char b[16];
            std::snprintf(b, sizeof b, "0x%02X", r);
            return b;
        }
    }
}

// ---- devices, info ---------------------------------------------------------

int cmd_devices(Session& s) {
    std::string what = sub(s, "list");
    auto& lib = s.lib();
    if (what == "list") {
        for (const auto& n : s.device_names()) {
            ULONG state = 0;
            std::string st = "?";
            // The state stays "?" when the export is missing or the call fails, so every device
            // name is still listed.
            if (lib.has("SKF_GetDevState") &&
                SKF(lib, SKF_GetDevState)(cstr(n), &state) == SAR_OK)
                st = state == DEV_PRESENT_STATE ? "present" : "absent";
            std::cout << n << "\t" << st << "\n";
        }
        return kExitOk;
    }
    if (what == "state") {
        const std::string& name = arg(s, 1, "device name");
        ULONG state = 0;
        check("SKF_GetDevState", SKF(lib, SKF_GetDevState)(cstr(name), &state));
        std::cout << (state == DEV_PRESENT_STATE ? "present" : "absent") << "\n";
        return kExitOk;
    }
    if (what == "wait") {
        // The wait blocks inside the library; another thread cancels it when
        // the timeout passes.
        auto wait = SKF(lib, SKF_WaitForDevEvent);
        auto cancel = SKF(lib, SKF_CancelWaitForDevEvent);
        char name[256] = {};
        ULONG name_len = sizeof name;
        ULONG event = 0;
        ULONG rv = SAR_OK;
        bool done = false;
        // The waiter thread writes rv, name, name_len and event. The main thread reads them only
        // after join.
        std::thread waiter([&] {
            rv = wait(name, &name_len, &event);
            done = true;
        });
        auto deadline = Clock::now() + std::chrono::duration<double>(s.opts().timeout);
        // Polls `done` every 20 ms until the --timeout deadline, given in seconds as a double.
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (done) break;
        }
        bool cancelled = false;
        if (!done) {
            // Asks the library to end the blocked wait; join then waits for the thread whether or
            // not it was cancelled.
            cancel();
            cancelled = true;
        }
        waiter.join();
        // A cancelled wait ends without an event; libraries differ in the
        // code they return for it.
        if (cancelled && !(rv == SAR_OK && event != SKF_DEV_EVENT_NONE)) {
            std::cout << "no event\n";
            return kExitOk;
        }
        check("SKF_WaitForDevEvent", rv);
        if (event == SKF_DEV_EVENT_NONE) {
            std::cout << "no event\n";
            return kExitOk;
        }
        // Forces termination in case the library filled all 256 bytes without a NUL.
        name[sizeof name - 1] = '\0';
        // Events other than insertion and removal are printed by number.
        std::cout << (event == SKF_DEV_EVENT_INSERTED ? "inserted" :
                      event == SKF_DEV_EVENT_REMOVED  ? "removed" : "event " + std::to_string(event))
                  << "\t" << name << "\n";
        return kExitOk;
    }
    throw UsageError("devices: list, state NAME or wait");
}

int cmd_info(Session& s) {
    // The buffer is sized by kDevInfoRoom and decoded with the profile's layout, instead of being
    // read as a DEVINFO struct.
    uint8_t raw[kDevInfoRoom] = {};
    check("SKF_GetDevInfo", SKF(s.lib(), SKF_GetDevInfo)(s.dev(), reinterpret_cast<DEVINFO*>(raw)));
    DevInfo d = decode_devinfo(raw, s.lib().profile().layout);
    outf("Version:          %u.%u\n", d.version_major, d.version_minor);
    outf("Manufacturer:     %s\n", d.manufacturer.c_str());
    outf("Issuer:           %s\n", d.issuer.c_str());
    outf("Label:            %s\n", d.label.c_str());
    outf("SerialNumber:     %s\n", d.serial.c_str());
    outf("HWVersion:        %u.%u\n", d.hw_major, d.hw_minor);
    outf("FirmwareVersion:  %u.%u\n", d.fw_major, d.fw_minor);
    outf("AlgSymCap:        0x%08X\n", d.alg_sym);
    outf("AlgAsymCap:       0x%08X\n", d.alg_asym);
    outf("AlgHashCap:       0x%08X\n", d.alg_hash);
    outf("DevAuthAlgId:     0x%08X\n", d.dev_auth_alg);
    outf("TotalSpace:       %u\n", d.total_space);
    outf("FreeSpace:        %u\n", d.free_space);
    outf("MaxECCBufferSize: %u\n", d.max_ecc_buffer);
    outf("MaxBufferSize:    %u\n", d.max_buffer);
    return kExitOk;
}

// ---- applications, PINs ----------------------------------------------------

int cmd_apps(Session& s) {
    std::string what = sub(s, "list");
    auto& lib = s.lib();
    if (what == "list") {
        DEVHANDLE d = s.dev();
        print_names(list_names("SKF_EnumApplication", [&](char* b, ULONG* n) {
            return SKF(lib, SKF_EnumApplication)(d, b, n);
        }));
        return kExitOk;
    }
    const std::string& name = arg(s, 1, "application name");
    DEVHANDLE d = s.dev();
    if (what == "create") {
        // PINs are read in order, the admin PIN first and then the user PIN, matching the help
        // text.
        std::string admin = s.pins().next("admin PIN of the new application");
        std::string user = s.pins().next("user PIN of the new application");
        HAPPLICATION app = nullptr;
        // Both PINs get the same retry count from --retries.
        ULONG rv = SKF(lib, SKF_CreateApplication)(d, cstr(name), admin.data(), s.opts().retries,
                                                   user.data(), s.opts().retries,
                                                   s.opts().create_rights, &app);
        // Wiped before check, so a thrown error cannot skip the wipe.
        wipe(admin);
        wipe(user);
        check("SKF_CreateApplication", rv);
        // The handle is needed only for the creation and is closed right away.
        SKF(lib, SKF_CloseApplication)(app);
        std::cout << "created " << name << "\n";
        return kExitOk;
    }
    if (what == "delete") {
        check("SKF_DeleteApplication", SKF(lib, SKF_DeleteApplication)(d, cstr(name)));
        std::cout << "deleted " << name << "\n";
        return kExitOk;
    }
    throw UsageError("apps: list, create NAME or delete NAME");
}

// --login admin selects the admin PIN; any other value selects the user PIN.
ULONG pin_type(Session& s) { return s.opts().login == "admin" ? ADMIN_TYPE : USER_TYPE; }

int cmd_pin(Session& s) {
    std::string what = sub(s, "info");
    auto& lib = s.lib();
    ULONG type = pin_type(s);
    const char* who = type == ADMIN_TYPE ? "admin" : "user";
    if (what == "info") {
        HAPPLICATION a = s.app(false);
        ULONG max = 0, remain = 0;
        uint32_t is_default = 0;  // wide enough for either BOOL; zeroed for a 16-bit one
        check("SKF_GetPINInfo", SKF(lib, SKF_GetPINInfo)(a, type, &max, &remain,
                                                         reinterpret_cast<BOOL*>(&is_default)));
        // With a 16-bit BOOL profile only the low 16 bits were written, so only those are tested.
        bool dflt = s.lib().profile().bool16 ? (is_default & 0xFFFF) != 0 : is_default != 0;
        outf("%s PIN: %u of %u tries left%s\n", who, remain, max, dflt ? ", default PIN" : "");
        return kExitOk;
    }
    // The application is opened without logging in: these calls present PINs.
    HAPPLICATION a = s.app(false);
    ULONG retries = 0;
    if (what == "verify") {
        std::string pin = s.pins().next(type == ADMIN_TYPE ? "admin PIN" : "user PIN");
        ULONG rv = SKF(lib, SKF_VerifyPIN)(a, type, pin.data(), &retries);
        wipe(pin);
        // On a wrong PIN, the remaining tries reported by the library are added to the error
        // message.
        check("SKF_VerifyPIN", rv, rv == SAR_PIN_INCORRECT ? std::to_string(retries) + " tries left" : "");
        outf("%s PIN verified\n", who);
        return kExitOk;
    }
    if (what == "change") {
        std::string old_pin = s.pins().next(type == ADMIN_TYPE ? "current admin PIN" : "current user PIN");
        std::string new_pin = s.pins().next(type == ADMIN_TYPE ? "new admin PIN" : "new user PIN");
        ULONG rv = SKF(lib, SKF_ChangePIN)(a, type, old_pin.data(), new_pin.data(), &retries);
        wipe(old_pin);
        wipe(new_pin);
        check("SKF_ChangePIN", rv, rv == SAR_PIN_INCORRECT ? std::to_string(retries) + " tries left" : "");
        outf("%s PIN changed\n", who);
        return kExitOk;
    }
    if (what == "unblock") {
        // unblock always presents the admin PIN, whatever --login says.
        std::string admin = s.pins().next("admin PIN");
        std::string user = s.pins().next("new user PIN");
        ULONG rv = SKF(lib, SKF_UnblockPIN)(a, admin.data(), user.data(), &retries);
        wipe(admin);
        wipe(user);
        check("SKF_UnblockPIN", rv, rv == SAR_PIN_INCORRECT ? std::to_string(retries) + " tries left" : "");
        outf("user PIN unblocked\n");
        return kExitOk;
    }
    throw UsageError("pin: info, verify, change or unblock");
}

// ---- containers, keys ------------------------------------------------------

const char* container_type_name(ULONG t) {
    switch (t) {
        case SKF_CONTAINER_TYPE_EMPTY: return "empty";
        case SKF_CONTAINER_TYPE_RSA: return "RSA";
        case SKF_CONTAINER_TYPE_ECC: return "SM2";
        default: return "unknown";
    }
}

// Uses SKF_GetContainerType when it is exported and falls back to the other spelling only when
// that alone exists. Because check throws on failure, a caller holding an open container must
// close it on the error path.
ULONG container_type(Session& s, HCONTAINER c) {
    ULONG t = 0;
    auto& lib = s.lib();
    // The SD-key library spells this export its own way.
    if (!lib.has("SKF_GetContainerType") && lib.has("SKF_GetContianerType"))
        check("SKF_GetContianerType", SKF(lib, SKF_GetContianerType)(c, &t));
    else
        check("SKF_GetContainerType", SKF(lib, SKF_GetContainerType)(c, &t));
    return t;
}

int cmd_containers(Session& s) {
    std::string what = sub(s, "list");
    auto& lib = s.lib();
    if (what == "list") {
        HAPPLICATION a = s.app(false);
        print_names(list_names("SKF_EnumContainer", [&](char* b, ULONG* n) {
            return SKF(lib, SKF_EnumContainer)(a, b, n);
        }));
        return kExitOk;
    }
    const std::string& name = arg(s, 1, "container name");
    if (what == "create") {
        // create and delete open the application with `true`, while list and type use `false`.
        HAPPLICATION a = s.app(true);
        HCONTAINER c = nullptr;
        check("SKF_CreateContainer", SKF(lib, SKF_CreateContainer)(a, cstr(name), &c));
        SKF(lib, SKF_CloseContainer)(c);
        std::cout << "created " << name << "\n";
        return kExitOk;
    }
    if (what == "delete") {
        HAPPLICATION a = s.app(true);
        check("SKF_DeleteContainer", SKF(lib, SKF_DeleteContainer)(a, cstr(name)));
        std::cout << "deleted " << name << "\n";
        return kExitOk;
    }
    if (what == "type") {
        HAPPLICATION a = s.app(false);
        HCONTAINER c = nullptr;
        check("SKF_OpenContainer", SKF(lib, SKF_OpenContainer)(a, cstr(name), &c));
        ULONG t = 0;
        // Closes the container before rethrowing, so an error from the type query does not leave
        // the handle open.
        try {
            t = container_type(s, c);
        } catch (...) {
            SKF(lib, SKF_CloseContainer)(c);
            throw;
        }
        SKF(lib, SKF_CloseContainer)(c);
        std::cout << container_type_name(t) << "\n";
        return kExitOk;
    }
    throw UsageError("containers: list, create NAME, delete NAME or type NAME");
}

// RSA SubjectPublicKeyInfo, for PEM output.
Bytes rsa_spki_der(const RSAPUBLICKEYBLOB& blob) {
    // The modulus is right-aligned in a MAX_RSA_MODULUS_LEN field. A 2048-bit key gives mod_len
    // 256, taken from the field's last 256 bytes.
    size_t mod_len = blob.BitLen / 8;
    if (mod_len == 0 || mod_len > MAX_RSA_MODULUS_LEN) throw InputError("RSA key of unknown size");
    Bytes key = der_unsigned(std::span<const uint8_t>(blob.Modulus + MAX_RSA_MODULUS_LEN - mod_len, mod_len));
    Bytes e = der_unsigned(blob.PublicExponent);
    key.insert(key.end(), e.begin(), e.end());
    // A BIT STRING body starts with its count of unused bits, here 0, followed by SEQUENCE {
    // modulus, exponent }.
    Bytes bits{0x00};
    Bytes seq = der_tlv(0x30, key);
    bits.insert(bits.end(), seq.begin(), seq.end());
    const Bytes alg{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    // The result is SEQUENCE { the fixed `alg` bytes, BIT STRING }.
    Bytes body = alg;
    Bytes bs = der_tlv(0x03, bits);
    body.insert(body.end(), bs.begin(), bs.end());
    return der_tlv(0x30, body);
}

int cmd_keygen(Session& s) {
    // An empty --alg means sm2.
    std::string type = s.opts().alg.empty() ? "sm2" : s.opts().alg;
    auto& lib = s.lib();
    HCONTAINER c = s.container(true);
    if (type == "sm2") {
        ECCPUBLICKEYBLOB blob{};
        check("SKF_GenECCKeyPair", SKF(lib, SKF_GenECCKeyPair)(c, SGD_SM2_1, &blob));
        write_text(s.opts().out, pem_encode("PUBLIC KEY", sm2_spki_der(ecc_point(blob))));
        return kExitOk;
    }
    if (type == "rsa") {
        RSAPUBLICKEYBLOB blob{};
        // The modulus size comes from --bits.
        check("SKF_GenRSAKeyPair", SKF(lib, SKF_GenRSAKeyPair)(c, s.opts().bits, &blob));
        write_text(s.opts().out, pem_encode("PUBLIC KEY", rsa_spki_der(blob)));
        return kExitOk;
    }
    throw UsageError("keygen: --alg sm2 or --alg rsa");
}

int cmd_pubkey(Session& s) {
    auto& lib = s.lib();
    HCONTAINER c = s.container(false);
    // --enc selects the encryption key pair; otherwise the signing pair is used.
    BOOL sign = s.opts().enc_key ? FALSE : TRUE;
    // SM2 is the default when the type query is unsupported or not exported. Any other error from
    // the query propagates.
    ULONG type = SKF_CONTAINER_TYPE_ECC;
    try {
        type = container_type(s, c);
    } catch (const SkfError& e) {
        if (e.code != SAR_NOTSUPPORTYETERR) throw;  // without the query, try SM2
    } catch (const NotExported&) {
    }
    if (type == SKF_CONTAINER_TYPE_RSA) {
        RSAPUBLICKEYBLOB blob{};
        // The blob is exported into a buffer exactly the size of RSAPUBLICKEYBLOB.
        ULONG len = sizeof blob;
        check("SKF_ExportPublicKey",
              SKF(lib, SKF_ExportPublicKey)(c, sign, reinterpret_cast<BYTE*>(&blob), &len));
        write_text(s.opts().out, pem_encode("PUBLIC KEY", rsa_spki_der(blob)));
        return kExitOk;
    }
    write_text(s.opts().out, pem_encode("PUBLIC KEY", sm2_spki_der(s.ecc_public_key(sign))));
    return kExitOk;
}

Sm2Point read_public_key(const std::string& path) {
    Bytes raw = read_file(path);
    // A PEM block labelled PUBLIC KEY is decoded when present; otherwise the whole file is parsed
    // as DER.
    auto der = pem_decode("PUBLIC KEY", std::string(raw.begin(), raw.end()));
    auto p = sm2_spki_parse(der ? *der : raw);
    if (!p) throw InputError(path + ": not an SM2 public key (PEM or DER SubjectPublicKeyInfo)");
    return *p;
}

int cmd_sign(Session& s) {
    Bytes msg = read_file(s.opts().in);
    HCONTAINER c = s.container(true);
    Sm2Point pub = s.ecc_public_key(true);
    // The device signs the 32-byte value SM3(Z || message), where Z comes from the container's
    // signing public key and --id.
    auto e = s.sm3_with_z(pub, s.opts().id, msg);
    ECCSIGNATUREBLOB sig{};
    check("SKF_ECCSignData", SKF(s.lib(), SKF_ECCSignData)(c, e.data(), 32, &sig));
    // r and s are the low 32 bytes of their 64-byte fields.
    std::array<uint8_t, 32> r{}, sv{};
    std::memcpy(r.data(), sig.r + 32, 32);
    std::memcpy(sv.data(), sig.s + 32, 32);
    // raw writes 64 bytes r || s, der writes the SEQUENCE form, and any other --format is a usage
    // error.
    if (s.opts().format == "raw") {
        Bytes out(64);
        std::memcpy(out.data(), r.data(), 32);
        std::memcpy(out.data() + 32, sv.data(), 32);
        write_file(s.opts().out, out);
    } else if (s.opts().format == "der") {
        write_file(s.opts().out, sm2_signature_der(r, sv));
    } else {
        throw UsageError("--format der or raw");
    }
    return kExitOk;
}

int cmd_verify(Session& s) {
    Bytes msg = read_file(s.opts().in);
    if (s.opts().sig.empty()) throw UsageError("verify needs --sig FILE");
    Bytes sig_bytes = read_file(s.opts().sig);
    std::array<uint8_t, 32> r{}, sv{};
    // The raw form is used only when the file is exactly 64 bytes and --format raw is given. Any
    // other input, including a 64-byte file without that option, is parsed as DER.
    if (sig_bytes.size() == 64 && s.opts().format == "raw") {
        std::copy_n(sig_bytes.begin(), 32, r.begin());
        std::copy_n(sig_bytes.begin() + 32, 32, sv.begin());
    } else if (!sm2_signature_parse(sig_bytes, r, sv)) {
        throw InputError(s.opts().sig + ": not a DER SM2 signature (use --format raw for r||s)");
    }
    // A --pubkey file takes precedence over the container's signing key.
    Sm2Point pub = s.opts().pubkey.empty() ? s.ecc_public_key(true) : read_public_key(s.opts().pubkey);
    auto e = s.sm3_with_z(pub, s.opts().id, msg);
    ECCPUBLICKEYBLOB blob = ecc_blob(pub);
    ECCSIGNATUREBLOB sig{};
    // r and s go into the low 32 bytes of their 64-byte fields, mirroring cmd_sign; the high
    // halves stay zero from sig{}.
    std::copy(r.begin(), r.end(), sig.r + 32);
    std::copy(sv.begin(), sv.end(), sig.s + 32);
    ULONG rv = SKF(s.lib(), SKF_ECCVerify)(s.dev(), &blob, e.data(), 32, &sig);
    if (rv == SAR_OK) {
        std::cout << "Verified OK\n";
        return kExitOk;
    }
    // An unsupported-function code goes to check and is raised as an error. Any other failure is
    // reported as a failed verification with exit code kExitMismatch.
    if (rv == SAR_NOTSUPPORTYETERR) check("SKF_ECCVerify", rv);
    std::cout << "Verification failure (" << sar_name(rv) << ")\n";
    return kExitMismatch;
}

// ---- symmetric, digest, MAC, random ----------------------------------------

struct Sm4Mode {
    // SKF algorithm identifier passed to sm4_key.
    ULONG alg;
    // Whether the mode needs an IV from --iv.
    bool cbc;
};

Sm4Mode sm4_mode(const std::string& alg) {
    // An empty --alg means ECB.
    if (alg == "sm4-ecb" || alg.empty()) return {SGD_SM4_ECB, false};
    if (alg == "sm4-cbc") return {SGD_SM4_CBC, true};
    throw UsageError("--alg sm4-ecb, sm4-cbc or sm2");
}

BLOCKCIPHERPARAM cipher_param(Session& s, bool cbc) {
    BLOCKCIPHERPARAM p{};
    if (cbc) {
        // CBC requires exactly 16 IV bytes given as hex; ECB leaves the IV empty with IVLen 0.
        auto iv = from_hex(s.opts().iv_hex);
        if (!iv || iv->size() != 16) throw UsageError("sm4-cbc needs --iv with 32 hex digits");
        std::copy(iv->begin(), iv->end(), p.IV);
        p.IVLen = 16;
    }
    p.PaddingType = SKF_NO_PADDING;  // the tool pads itself, the same on every library
    return p;
}

Bytes sm4_run(Session& s, bool encrypt) {
    Sm4Mode mode = sm4_mode(s.opts().alg);
    Bytes key = read_key_file(s.opts().key, 16);
    Bytes data = read_file(s.opts().in);
    ScopedHandle k(s.lib(), s.sm4_key(key, mode.alg));
    // The file copy of the key is zeroed once the key handle exists.
    std::fill(key.begin(), key.end(), 0);
    BLOCKCIPHERPARAM p = cipher_param(s, mode.cbc);
    if (encrypt && !s.opts().no_pad) {
        // PKCS#7 always adds 1 to 16 bytes. A 20-byte input gets 12 bytes of 0x0C and becomes 32
        // bytes; a 32-byte input gets a whole block of 0x10.
        size_t pad = 16 - data.size() % 16;
        data.insert(data.end(), pad, static_cast<uint8_t>(pad));
    }
    // This rejects a ragged --no-pad plaintext and a ragged cipher text before the library sees
    // either.
    if (data.size() % 16 != 0) throw InputError("the input is not a whole number of 16-byte blocks");
    // 16 bytes of spare room beyond the input size.
    Bytes out(data.size() + 16);
    ULONG len = static_cast<ULONG>(out.size());
    if (encrypt) {
        check("SKF_EncryptInit", SKF(s.lib(), SKF_EncryptInit)(k.get(), p));
        check("SKF_Encrypt", SKF(s.lib(), SKF_Encrypt)(k.get(), data.data(),
                                                      static_cast<ULONG>(data.size()), out.data(), &len));
    } else {
        check("SKF_DecryptInit", SKF(s.lib(), SKF_DecryptInit)(k.get(), p));
        check("SKF_Decrypt", SKF(s.lib(), SKF_Decrypt)(k.get(), data.data(),
                                                      static_cast<ULONG>(data.size()), out.data(), &len));
    }
    // The library's length is capped at the buffer size before resizing.
    out.resize(std::min<size_t>(len, out.size()));
    if (!encrypt && !s.opts().no_pad) {
        // The last byte gives the pad count. It must be from 1 to 16, no larger than the output,
        // and every pad byte must equal it. An output ending in five 0x05 bytes loses those 5
        // bytes.
        uint8_t pad = out.empty() ? 0 : out.back();
        if (pad == 0 || pad > 16 || pad > out.size())
            throw InputError("wrong padding: wrong key or IV, or use --no-pad");
        for (size_t i = out.size() - pad; i < out.size(); i++)
            if (out[i] != pad) throw InputError("wrong padding: wrong key or IV, or use --no-pad");
        out.resize(out.size() - pad);
    }
    return out;
}

int cmd_encrypt(Session& s) {
    if (s.opts().alg == "sm2") {
        Sm2Point pub = read_public_key(s.opts().pubkey);
        Bytes msg = read_file(s.opts().in);
        ECCPUBLICKEYBLOB blob = ecc_blob(pub);
        // ECCCIPHERBLOB carries the cipher inline, so the buffer leaves msg.size() + 8 bytes
        // beyond the struct for it.
        Bytes room(sizeof(ECCCIPHERBLOB) + msg.size() + 8, 0);
        auto* c = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
        check("SKF_ExtECCEncrypt", SKF(s.lib(), SKF_ExtECCEncrypt)(
                                       s.dev(), &blob, msg.data(), static_cast<ULONG>(msg.size()), c));
        // SM2 cipher text C2 has the message's length; any other length is treated as a failure.
        if (c->CipherLen != msg.size())
            throw SkfError("SKF_ExtECCEncrypt", SAR_FAIL, "cipher length differs from the message's");
        Sm2Cipher ct;
        // The coordinates are taken from the low 32 bytes of their 64-byte fields.
        std::copy_n(c->XCoordinate + 32, 32, ct.x.begin());
        std::copy_n(c->YCoordinate + 32, 32, ct.y.begin());
        std::copy_n(c->HASH, 32, ct.hash.begin());
        ct.cipher.assign(c->Cipher, c->Cipher + c->CipherLen);
        // raw writes 04 || x || y || hash || cipher; any other --format writes DER.
        write_file(s.opts().out, s.opts().format == "raw" ? sm2_cipher_raw(ct) : sm2_cipher_der(ct));
        return kExitOk;
    }
    write_file(s.opts().out, sm4_run(s, true));
    return kExitOk;
}

int cmd_decrypt(Session& s) {
    if (s.opts().alg == "sm2") {
        Bytes priv = read_key_file(s.opts().key, 32);
        Bytes in = read_file(s.opts().in);
        auto ct = sm2_cipher_parse(in);
        if (!ct) throw InputError(s.opts().in + ": not an SM2 cipher text (DER, or raw C1||C3||C2)");
        ECCPRIVATEKEYBLOB key{};
        key.BitLen = 256;
        // The 32-byte private key goes into the low half of the 64-byte field, with BitLen 256.
        std::copy(priv.begin(), priv.end(), key.PrivateKey + 32);
        std::fill(priv.begin(), priv.end(), 0);
        // Same inline layout as in cmd_encrypt: room past the struct for the cipher bytes.
        Bytes room(sizeof(ECCCIPHERBLOB) + ct->cipher.size() + 8, 0);
        auto* c = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
        std::copy(ct->x.begin(), ct->x.end(), c->XCoordinate + 32);
        std::copy(ct->y.begin(), ct->y.end(), c->YCoordinate + 32);
        std::copy(ct->hash.begin(), ct->hash.end(), c->HASH);
        c->CipherLen = static_cast<ULONG>(ct->cipher.size());
        std::copy(ct->cipher.begin(), ct->cipher.end(), c->Cipher);
        Bytes out(ct->cipher.size() + 16);
        ULONG len = static_cast<ULONG>(out.size());
        ULONG rv = SKF(s.lib(), SKF_ExtECCDecrypt)(s.dev(), &key, c, out.data(), &len);
        // The key blob is cleared through a volatile pointer so the stores are not dropped. This
        // happens before check, so a failed decryption clears it too.
        volatile uint8_t* k = key.PrivateKey;
        for (size_t i = 0; i < sizeof key.PrivateKey; i++) k[i] = 0;
        check("SKF_ExtECCDecrypt", rv);
        out.resize(std::min<size_t>(len, out.size()));
        write_file(s.opts().out, out);
        return kExitOk;
    }
    write_file(s.opts().out, sm4_run(s, false));
    return kExitOk;
}

int cmd_digest(Session& s) {
    Bytes data = read_file(s.opts().in);
    std::string alg = s.opts().alg.empty() ? "sm3" : s.opts().alg;
    // 64 bytes is enough for any of the three digests; out is trimmed to the returned length.
    Bytes out(64);
    ULONG len = static_cast<ULONG>(out.size());
    if (alg == "sm3" && !s.opts().container.empty()) {
        // With a container, the digest is SM3(Z || data) for its signing key.
        auto e = s.sm3_with_z(s.ecc_public_key(true), s.opts().id, data);
        out.assign(e.begin(), e.end());
    } else {
        // Unknown names map to 0 and become a usage error.
        ULONG id = alg == "sm3" ? SGD_SM3 : alg == "sha1" ? SGD_SHA1 : alg == "sha256" ? SGD_SHA256 : 0;
        if (id == 0) throw UsageError("digest: --alg sm3, sha1 or sha256");
        HANDLE h = nullptr;
        // No public key and no ID: a plain digest, without Z.
        check("SKF_DigestInit", SKF(s.lib(), SKF_DigestInit)(s.dev(), id, nullptr, nullptr, 0, &h));
        ScopedHandle hash(s.lib(), h);
        check("SKF_Digest", SKF(s.lib(), SKF_Digest)(hash.get(), data.data(),
                                                    static_cast<ULONG>(data.size()), out.data(), &len));
        out.resize(std::min<size_t>(len, out.size()));
    }
    std::cout << to_hex(out) << "\n";
    return kExitOk;
}

// The MAC uses a 16-byte key from --key; the file copy is zeroed once the key handle exists.
int cmd_mac(Session& s) {
    Bytes key = read_key_file(s.opts().key, 16);
    Bytes data = read_file(s.opts().in);
    ScopedHandle k(s.lib(), s.sm4_key(key, SGD_SM4_MAC));
    std::fill(key.begin(), key.end(), 0);
    BLOCKCIPHERPARAM p{};
    // --iv is optional. Without it the IV is 16 zero bytes, and IVLen is 16 in either case.
    if (!s.opts().iv_hex.empty()) {
        auto iv = from_hex(s.opts().iv_hex);
        if (!iv || iv->size() != 16) throw UsageError("--iv needs 32 hex digits");
        std::copy(iv->begin(), iv->end(), p.IV);
    }
    p.IVLen = 16;
    HANDLE m = nullptr;
    check("SKF_MacInit", SKF(s.lib(), SKF_MacInit)(k.get(), &p, &m));
    ScopedHandle mac(s.lib(), m);
    uint8_t out[32] = {};
    ULONG len = sizeof out;
    check("SKF_Mac", SKF(s.lib(), SKF_Mac)(mac.get(), data.data(), static_cast<ULONG>(data.size()),
                                          out, &len));
    // The output is trimmed to the reported length, capped at the 32-byte buffer.
    std::cout << to_hex(std::span<const uint8_t>(out, std::min<size_t>(len, sizeof out))) << "\n";
    return kExitOk;
}

int cmd_random(Session& s) {
    const std::string& n = arg(s, 0, "number of bytes");
    char* end = nullptr;
    unsigned long count = std::strtoul(n.c_str(), &end, 10);
    // The whole argument must be a decimal number from 1 to 1 << 20, which is 1048576.
    if (end == n.c_str() || *end != '\0' || count == 0 || count > 1u << 20)
        throw UsageError("random: a number of bytes from 1 to 1048576");
    Bytes out(count);
    check("SKF_GenRandom", SKF(s.lib(), SKF_GenRandom)(s.dev(), out.data(), static_cast<ULONG>(count)));
    // Without --out the bytes are printed as hex.
    if (s.opts().out.empty()) std::cout << to_hex(out) << "\n";
    else write_file(s.opts().out, out);
    return kExitOk;
}

// ---- files, certificates ---------------------------------------------------

int cmd_files(Session& s) {
    std::string what = sub(s, "list");
    auto& lib = s.lib();
    if (what == "list") {
        HAPPLICATION a = s.app(false);
        for (const auto& n : list_names("SKF_EnumFiles", [&](char* b, ULONG* sz) {
                 return SKF(lib, SKF_EnumFiles)(a, b, sz);
             })) {
            FILEATTRIBUTE fa{};
            // A failed info query still lists the file, by name only.
            if (SKF(lib, SKF_GetFileInfo)(a, cstr(n), &fa) == SAR_OK)
                std::cout << n << "\t" << fa.FileSize << "\tread " << rights_name(fa.ReadRights)
                          << "\twrite " << rights_name(fa.WriteRights) << "\n";
            else
                std::cout << n << "\n";
        }
        return kExitOk;
    }
    const std::string& name = arg(s, 1, "file name");
    // Changes need the user PIN in most applications; reading may not.
    HAPPLICATION a = s.app(what == "create" || what == "write" || what == "delete");
    if (what == "create") {
        check("SKF_CreateFile", SKF(lib, SKF_CreateFile)(a, cstr(name), s.opts().size,
                                                         s.opts().read_rights, s.opts().write_rights));
        std::cout << "created " << name << "\n";
        return kExitOk;
    }
    if (what == "info") {
        FILEATTRIBUTE fa{};
        check("SKF_GetFileInfo", SKF(lib, SKF_GetFileInfo)(a, cstr(name), &fa));
        std::cout << fa.FileName << "\t" << fa.FileSize << "\tread " << rights_name(fa.ReadRights)
                  << "\twrite " << rights_name(fa.WriteRights) << "\n";
        return kExitOk;
    }
    if (what == "read") {
        ULONG size = s.opts().size;
        // A size of 0 means the rest of the file from --offset. FileSize 100 with offset 30 reads
        // 70 bytes, and an offset past the end reads 0.
        if (size == 0) {
            FILEATTRIBUTE fa{};
            check("SKF_GetFileInfo", SKF(lib, SKF_GetFileInfo)(a, cstr(name), &fa));
            size = fa.FileSize > s.opts().offset ? fa.FileSize - s.opts().offset : 0;
        }
        Bytes out(size);
        ULONG len = size;
        check("SKF_ReadFile", SKF(lib, SKF_ReadFile)(a, cstr(name), s.opts().offset, size,
                                                     out.data(), &len));
        out.resize(std::min<size_t>(len, out.size()));
        write_file(s.opts().out, out);
        return kExitOk;
    }
    if (what == "write") {
        Bytes data = read_file(s.opts().in);
        check("SKF_WriteFile", SKF(lib, SKF_WriteFile)(a, cstr(name), s.opts().offset, data.data(),
                                                       static_cast<ULONG>(data.size())));
        std::cout << "wrote " << data.size() << " bytes to " << name << "\n";
        return kExitOk;
    }
    if (what == "delete") {
        check("SKF_DeleteFile", SKF(lib, SKF_DeleteFile)(a, cstr(name)));
        std::cout << "deleted " << name << "\n";
        return kExitOk;
    }
    throw UsageError("files: list, create NAME, info NAME, read NAME, write NAME or delete NAME");
}

int cmd_cert(Session& s) {
    std::string what = sub(s, "export");
    auto& lib = s.lib();
    BOOL sign = s.opts().enc_key ? FALSE : TRUE;
    if (what == "import") {
        Bytes raw = read_file(s.opts().in);
        auto der = pem_decode("CERTIFICATE", std::string(raw.begin(), raw.end()));
        // A PEM CERTIFICATE block is used when present; otherwise the file is taken as raw DER.
        Bytes cert = der ? *der : raw;
        // The only check is that the data starts with a SEQUENCE tag.
        if (cert.empty() || cert[0] != 0x30) throw InputError(s.opts().in + ": not a certificate (PEM or DER)");
        HCONTAINER c = s.container(true);
        check("SKF_ImportCertificate", SKF(lib, SKF_ImportCertificate)(c, sign, cert.data(),
                                                                       static_cast<ULONG>(cert.size())));
        std::cout << "imported " << cert.size() << " bytes\n";
        return kExitOk;
    }
    if (what == "export") {
        HCONTAINER c = s.container(false);
        ULONG len = 0;
        // The first call asks for the length, and the second fills a buffer of that size.
        check("SKF_ExportCertificate", SKF(lib, SKF_ExportCertificate)(c, sign, nullptr, &len));
        Bytes cert(len);
        check("SKF_ExportCertificate", SKF(lib, SKF_ExportCertificate)(c, sign, cert.data(), &len));
        cert.resize(std::min<size_t>(len, cert.size()));
        write_text(s.opts().out, pem_encode("CERTIFICATE", cert));
        return kExitOk;
    }
    throw UsageError("cert: import or export");
}

// ---- bench -----------------------------------------------------------------

// A progress line that only a person at a terminal sees.
class Progress {
public:
    // Progress is drawn only when stderr is a terminal, so redirected output gets no progress
    // text.
    Progress() : tty_(isatty(STDERR_FILENO) != 0) {}
    void show(const char* what, double done) {
        // The carriage return redraws the same line in place.
        if (tty_) std::fprintf(stderr, "\r%-24s %3.0f%%", what, done * 100);
    }
    void clear() {
        // Blanks the line with 40 spaces and returns the cursor to its start.
        if (tty_) std::fprintf(stderr, "\r%40s\r", "");
    }

private:
    bool tty_;
};

// Repeats op until `seconds` have passed and returns calls per second of the measured time, which
// includes the last call's overrun. For example, 250 calls in 5.0 s give 50.
template <class F>
double per_second(const char* what, double seconds, Progress& progress, F op) {
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    long n = 0;
    while (Clock::now() < end) {
        op();
        n++;
        progress.show(what, std::chrono::duration<double>(Clock::now() - start).count() / seconds);
    }
    progress.clear();
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

int cmd_bench(Session& s) {
    auto& lib = s.lib();
    double secs = s.opts().seconds;
    Progress progress;
    // The SM2 timings run only when --container is given.
    if (!s.opts().container.empty()) {
        HCONTAINER c = s.container(true);
        Sm2Point pub = s.ecc_public_key(true);
        // A fixed message gives one digest that is signed repeatedly. The verify loop checks the
        // signature from the last signing call.
        Bytes msg(32, 0x5A);
        auto e = s.sm3_with_z(pub, s.opts().id, msg);
        ECCSIGNATUREBLOB sig{};
        double signs = per_second("SM2 signatures", secs, progress, [&] {
            check("SKF_ECCSignData", SKF(lib, SKF_ECCSignData)(c, e.data(), 32, &sig));
        });
        outf("SM2 sign:     %10.1f /s\n", signs);
        ECCPUBLICKEYBLOB blob = ecc_blob(pub);
        double verifies = per_second("SM2 verifications", secs, progress, [&] {
            check("SKF_ECCVerify", SKF(lib, SKF_ECCVerify)(s.dev(), &blob, e.data(), 32, &sig));
        });
        outf("SM2 verify:   %10.1f /s\n", verifies);
    }
    // A fixed key is used, since the benchmark measures speed only.
    Bytes key(16, 0x11);
    ScopedHandle k(lib, s.sm4_key(key, SGD_SM4_ECB));
    BLOCKCIPHERPARAM p{};
    Bytes block(64 * 1024, 0xA5), out(block.size() + 16);
    double calls = per_second("SM4-ECB", secs, progress, [&] {
        ULONG len = static_cast<ULONG>(out.size());
        // Each iteration initialises the key and encrypts one 64 KiB block.
        check("SKF_EncryptInit", SKF(lib, SKF_EncryptInit)(k.get(), p));
        check("SKF_Encrypt", SKF(lib, SKF_Encrypt)(k.get(), block.data(), static_cast<ULONG>(block.size()),
                                                   out.data(), &len));
    });
    // Calls per second times 65536 bytes, divided by 1e6: 100 calls/s gives about 6.55 MB/s.
    outf("SM4-ECB:      %10.1f MB/s\n", calls * block.size() / 1e6);
    return kExitOk;
}

// Each entry holds the name, usage line, help text and handler. Names are looked up by exact
// match.
const std::vector<Command> kCommands = {
    {"devices", "devices [list | state NAME | wait [--timeout S]]",
     "Lists the devices with their state, asks one device's state, or waits for a device to be\n"
     "inserted or removed (at most --timeout seconds, default 10).", cmd_devices},
    {"info", "info [--dev NAME]", "Prints the device information (DEVINFO).", cmd_info},
    {"apps", "apps [list | create NAME | delete NAME]",
     "Lists, creates or deletes applications. create reads the new admin PIN and then the new\n"
     "user PIN (--retries N tries each, --create-rights R). Use --auth-key FILE where the device\n"
     "wants device authentication first.", cmd_apps},
    {"pin", "pin [info | verify | change | unblock] [--login admin]",
     "PIN information, verification, change (current then new PIN) and unblocking (admin PIN then\n"
     "new user PIN) in the application --app (default DEFAULT). PINs are read from --pin-fd N, one\n"
     "per line, or from the terminal without echo.", cmd_pin},
    {"containers", "containers [list | create NAME | delete NAME | type NAME]",
     "Lists, creates, deletes containers or tells their type (empty, SM2, RSA).", cmd_containers},
    {"keygen", "keygen --container NAME [--alg sm2|rsa] [--bits N] [--out FILE]",
     "Generates a signing key pair in the container and prints its public key as PEM.", cmd_keygen},
    {"pubkey", "pubkey --container NAME [--enc] [--out FILE]",
     "Exports the signing (or, with --enc, the encryption) public key as PEM.", cmd_pubkey},
    {"sign", "sign --container NAME --in FILE [--id ID] [--format der|raw] [--out FILE]",
     "Signs SM3(Z || message) with the container's SM2 key; Z from the key and --id (default\n"
     "1234567812345678). Output DER (Ecdsa-Sig-Value) or raw r||s.", cmd_sign},
    {"verify", "verify --in FILE --sig FILE [--pubkey PEM | --container NAME] [--id ID] [--format der|raw]",
     "Verifies an SM2 signature through the library; exit code 4 when it does not verify.", cmd_verify},
    {"encrypt", "encrypt --alg sm4-ecb|sm4-cbc --key FILE [--iv HEX] [--no-pad] --in FILE [--out FILE]\n"
     "        encrypt --alg sm2 --pubkey PEM --in FILE [--format der|raw] [--out FILE]",
     "SM4 with a key read from a file (16 bytes raw or 32 hex digits), PKCS#7 padding unless\n"
     "--no-pad; or SM2 encryption to an outside public key (SKF_ExtECCEncrypt), DER by default.",
     cmd_encrypt},
    {"decrypt", "decrypt --alg sm4-ecb|sm4-cbc --key FILE [--iv HEX] [--no-pad] --in FILE [--out FILE]\n"
     "        decrypt --alg sm2 --key FILE --in FILE [--out FILE]",
     "The reverse of encrypt; for SM2 the private key file holds 32 bytes (raw or hex).", cmd_decrypt},
    {"digest", "digest [--alg sm3|sha1|sha256] --in FILE [--container NAME [--id ID]]",
     "Hashes through the library; with a container, SM3 over Z of its signing key and the data.",
     cmd_digest},
    {"mac", "mac --key FILE [--iv HEX] --in FILE", "SM4 MAC of the data through the library.", cmd_mac},
    {"random", "random N [--out FILE]", "N random bytes from the device, as hex or into a file.",
     cmd_random},
    {"files", "files [list | create NAME --size N | info NAME | read NAME | write NAME --in FILE | delete NAME]",
     "The application's files; --read-rights/--write-rights R for create, --offset N for read and\n"
     "write, --size N to read a part.", cmd_files},
    {"cert", "cert [import --in FILE | export [--out FILE]] --container NAME [--enc]",
     "Imports a certificate (PEM or DER) into the container or exports it as PEM.", cmd_cert},
    {"bench", "bench [--container NAME] [--seconds S]",
     "Signatures and verifications per second (with a container holding an SM2 key) and SM4-ECB\n"
     "MB/s through the library.", cmd_bench},
    {"conformance", "conformance [--json] [--keep] [--app NAME]",
     "Runs a scripted session over the device in an application of its own (removed afterwards\n"
     "unless --keep), calls every function family with valid and invalid arguments and prints a\n"
     "table of results and verdicts against the expectations of the SKF interface; exit code 4\n"
     "when a call did not behave as expected.", run_conformance},
};

}  // namespace

const std::vector<Command>& commands() { return kCommands; }

// A linear search in table order; an unknown name gives nullptr.
const Command* find_command(const std::string& name) {
    for (const auto& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace skftool
