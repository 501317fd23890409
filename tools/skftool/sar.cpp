/*
 * Turns SKF result codes into readable text for error messages: the macro's own identifier plus a
 * short English sentence. One table, built by the SAR macro, pairs each code with its stringised
 * name and sentence. A linear lookup serves both public functions, and each has its own fallback
 * for codes not in the table. run() in main.cpp uses both when it reports an SkfError.
 */
#include "sar.h"

#include <cstdio>

#include "skf.h"

namespace skftool {
namespace {

// One row of the table: the numeric code from skf.h, its identifier as text, and a lower-case
// sentence that fits after a colon.
struct SarEntry {
    uint32_t code;
    const char* name;
    const char* sentence;
};

// #code stringises the argument token, so SAR(SAR_OK, "...") yields the code's value together with
// the name "SAR_OK". The identifier itself must therefore be passed, not a number.
#define SAR(code, sentence) {code, #code, sentence}
// Row order only matters if two identifiers share a value, because find() returns the first match.
// Adding a code means adding one SAR line here.
constexpr SarEntry kCodes[] = {
    SAR(SAR_OK, "the call succeeded"),
    SAR(SAR_FAIL, "the call failed"),
    SAR(SAR_UNKNOWNERR, "an unknown error occurred"),
    SAR(SAR_NOTSUPPORTYETERR, "the library does not support this call"),
    SAR(SAR_FILEERR, "a file operation failed"),
    SAR(SAR_INVALIDHANDLEERR, "the handle is not valid"),
    SAR(SAR_INVALIDPARAMERR, "an argument is not valid"),
    SAR(SAR_READFILEERR, "reading failed"),
    SAR(SAR_WRITEFILEERR, "writing failed"),
    SAR(SAR_NAMELENERR, "the name is too long"),
    SAR(SAR_KEYUSAGEERR, "the key may not be used this way"),
    SAR(SAR_MODULUSLENERR, "the modulus length is wrong"),
    SAR(SAR_NOTINITIALIZEERR, "the library or object is not initialised"),
    SAR(SAR_OBJERR, "the object is wrong"),
    SAR(SAR_MEMORYERR, "the library ran out of memory"),
    SAR(SAR_TIMEOUTERR, "the device did not answer in time"),
    SAR(SAR_INDATALENERR, "the input data has the wrong length"),
    SAR(SAR_INDATAERR, "the input data is wrong"),
    SAR(SAR_GENRANDERR, "random generation failed"),
    SAR(SAR_HASHOBJERR, "the hash object is wrong"),
    SAR(SAR_HASHERR, "hashing failed"),
    SAR(SAR_GENRSAKEYERR, "RSA key generation failed"),
    SAR(SAR_RSAMODULUSLENERR, "the RSA modulus length is wrong"),
    SAR(SAR_CSPIMPRTPUBKEYERR, "the public key could not be imported"),
    SAR(SAR_RSAENCERR, "RSA encryption failed"),
    SAR(SAR_RSADECERR, "RSA decryption failed"),
    SAR(SAR_HASHNOTEQUALERR, "the hashes differ"),
    SAR(SAR_KEYNOTFOUNTERR, "the key was not found"),
    SAR(SAR_CERTNOTFOUNTERR, "the certificate was not found"),
    SAR(SAR_NOTEXPORTERR, "the object cannot be exported"),
    SAR(SAR_DECRYPTPADERR, "the padding of the decrypted data is wrong"),
    SAR(SAR_MACLENERR, "the MAC length is wrong"),
    SAR(SAR_BUFFER_TOO_SMALL, "the output buffer is too small"),
    SAR(SAR_KEYINFOTYPEERR, "the key type is wrong"),
    SAR(SAR_NOT_EVENTERR, "no event happened"),
    SAR(SAR_DEVICE_REMOVED, "the device was removed"),
    SAR(SAR_PIN_INCORRECT, "the PIN is wrong"),
    SAR(SAR_PIN_LOCKED, "the PIN is locked"),
    SAR(SAR_PIN_INVALID, "the PIN is not valid"),
    SAR(SAR_PIN_LEN_RANGE, "the PIN length is out of range"),
    SAR(SAR_USER_ALREADY_LOGGED_IN, "the user is already logged in"),
    SAR(SAR_USER_PIN_NOT_INITIALIZED, "the user PIN is not initialised"),
    SAR(SAR_USER_TYPE_INVALID, "the PIN type is not valid"),
    SAR(SAR_APPLICATION_NAME_INVALID, "the application name is not valid"),
    SAR(SAR_APPLICATION_EXISTS, "the application exists already"),
    SAR(SAR_USER_NOT_LOGGED_IN, "the user is not logged in"),
    SAR(SAR_APPLICATION_NOT_EXISTS, "the application does not exist"),
    SAR(SAR_FILE_ALREADY_EXIST, "the file exists already"),
    SAR(SAR_NO_ROOM, "the device has no room left"),
    SAR(SAR_FILE_NOT_EXIST, "the file does not exist"),
    SAR(SAR_REACH_MAX_CONTAINER_COUNT, "the device holds its maximum number of containers"),
    SAR(SAR_OPEN_DEVICE_ERR, "the card channel could not be opened"),
    SAR(SAR_TRANSMIT_ERR, "the card did not answer"),
    SAR(SAR_NO_DEVICE_ERR, "no card was found"),
    SAR(SAR_KEYSTORE_RELAY_ERR, "the card's key-store relay failed"),
    SAR(SAR_KEYSTORE_ZERO_LENGTH, "the card asked for a key-store transfer of zero bytes"),
    SAR(SAR_KEYSTORE_UNKNOWN_REQUEST, "the card asked for an unknown key-store transfer"),
    SAR(SAR_CARD_STATUS_6A91_6A94, "the card refused the command (status 6A91 or 6A94)"),
    SAR(SAR_SECURITY_STATE_NOT_SATISFIED, "the card's security state does not allow the command"),
    SAR(SAR_CARD_STATUS_6A97, "the card refused the command (status 6A97)"),
    SAR(SAR_DEVAUTH_RETRY, "device authentication was refused"),
    SAR(SAR_CARD_DATA_STRUCTURE_ERR, "the data does not match the structure the card expects"),
    SAR(SAR_CARD_STATUS_6A95, "the card refused the command (status 6A95)"),
    SAR(SAR_CARD_MEMORY_FAILURE, "the card reported a memory failure"),
};
#undef SAR

// A linear scan over a table of a few dozen rows is enough for error reporting. It returns nullptr
// for any code not listed.
const SarEntry* find(uint32_t code) {
    for (const auto& e : kCodes)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

// Returns a std::string because the fallback text is built in a local buffer. For example, an
// unlisted 0x12345678 becomes "0x12345678"; the 16-byte buffer holds the 10 characters plus the
// terminator.
std::string sar_name(uint32_t code) {
    if (const SarEntry* e = find(code)) return e->name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", code);
    return buf;
}

// Both results point to string literals, which have static storage, so callers can keep the
// pointer.
const char* sar_sentence(uint32_t code) {
    if (const SarEntry* e = find(code)) return e->sentence;
    // For unlisted codes the hex value already appears in the name, so this sentence only marks
    // the code as one the library defines itself.
    return "the library returned a code of its own";
}

}  // namespace skftool
