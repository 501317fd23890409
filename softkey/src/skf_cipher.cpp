/* Cryptographic operations of the soft key: random numbers, the signing key
 * pair of a container, the stored enveloped key pair, signatures, public-key
 * export, session-key import, SM4-ECB and the SM2 digest. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "inirw.h"
#include "skfcrypto/util.h"
#include "skf_comm.h"
#include "sm2.h"
#include "sm3.h"
#include "sm4.h"

#define SKF_EXPORT extern "C"

namespace {


/* One direction of a session key's cipher operation, as EncryptInit or
 * DecryptInit set it up. */
struct CipherOp {
    // Set by EncryptInit or DecryptInit and cleared when a one-step call finishes, or when a
    // padding check fails. A size query leaves it set.
    bool ready;
    // Only honoured while ready is set. Without an Init, an ECB call runs with no padding.
    bool pad; /* PKCS#5 */
    // Zeroed by every Init and filled only for CBC, so an ECB key carries an all-zero IV that
    // sm4_blocks never reads.
    unsigned char iv[16];
};

/* A session key: the SM4 key, its mode and the state of each direction. */
struct SessionKey {
    // Registered by handle_open in new_session_key. as_key finds the key through it, and
    // SKF_CloseHandle unregisters it before wiping.
    HandleHeader handle;
    // A key shorter than 16 bytes leaves the rest zero, because the struct comes from calloc.
    unsigned char key[16];
    ULONG alg; /* SGD_SM4_ECB or SGD_SM4_CBC */
    // The two directions are independent, so an EncryptInit does not disturb a pending DecryptInit
    // on the same key.
    CipherOp enc, dec;
};

// State of one SKF_DigestInit handle: the public key and ID that go into Z. SKF_Digest hashes into
// a local context, not sm3Context.
typedef struct _st_hash_param {
    HandleHeader handle;
    sm3_context sm3Context;
    ECCPUBLICKEYBLOB pubKeyBlob;
    // Holds at most 64 ID bytes (SKF_DigestInit refuses longer IDs). Bytes past the copied ID stay
    // zero from calloc.
    char IDA[64];
    // Records the length the caller gave. SKF_Digest instead measures the ID with strnlen up to
    // its first NUL.
    int IDALen;
} HASH_PARAM;

/* Offsets into a stored ENVELOPEDKEYBLOB. */
constexpr size_t kEnvEncPriKey = 44; /* last 32 bytes of cbEncryptedPriKey */
constexpr size_t kEnvPubKey = 76;
constexpr size_t kEnvCipherX = 240;
constexpr size_t kEnvCipherY = 304;
constexpr size_t kEnvHash = 336;
constexpr size_t kEnvCipherLen = 368;
// C2 starts right after the 4-byte CipherLen at kEnvCipherLen, so a stored envelope is exactly
// kEnvCipher + CipherLen bytes.
constexpr size_t kEnvCipher = 372;
/* Largest C2 an envelope may carry when it is stored (the size every
 * reader of the format can hold), and the largest an SM2 cipher text of at
 * most 255 bytes can have when one is opened. */
constexpr ULONG kEnvMaxStoredCipher = 65;
// 97 is the fixed head sm2_cipher writes (0x04, X, Y and C3 of 32 bytes each), so 158 bytes of C2
// keep the whole text within 255, the most a uint8_t length can pass to hk_sm2_decrypt.
constexpr ULONG kMaxSm2Cipher = 255 - 97;

/* The order n of the SM2 curve, big-endian. */
const unsigned char kOrderN[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                                   0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
/* a, b, xG, yG of the curve, as they enter Z. */
const unsigned char kCurveParams[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// ORs every byte into one accumulator instead of stopping at the first non-zero byte, so the time
// does not depend on where key material is non-zero.
bool is_zero(const unsigned char* p, size_t n) {
    unsigned char acc = 0;
    for (size_t i = 0; i < n; i++) acc |= p[i];
    return acc == 0;
}

/* out = a - b over 32 big-endian bytes; returns 1 when a < b (the borrow).
 * The time taken does not depend on the values. */
unsigned sub32(const unsigned char* a, const unsigned char* b, unsigned char* out) {
    // Each step computes an unsigned difference that wraps when negative. Bit 8 of the wrapped
    // value is the borrow into the next, more significant byte. For example, 0x01 - 0x02 gives
    // 0x...FF with bit 8 set, so the byte becomes 0xFF and the borrow is 1.
    unsigned borrow = 0;
    for (int i = 31; i >= 0; i--) {
        unsigned v = static_cast<unsigned>(a[i]) - b[i] - borrow;
        out[i] = static_cast<unsigned char>(v & 0xFF);
        borrow = (v >> 8) & 1;
    }
    return borrow;
}

/* a < b for secret scalars, without a data-dependent branch. */
bool less32(const unsigned char* a, const unsigned char* b) {
    unsigned char scratch[32];
    // Only the borrow matters; the difference itself is discarded and wiped because it is derived
    // from a secret scalar.
    bool lt = sub32(a, b, scratch) == 1;
    secure_wipe(scratch, sizeof scratch);
    return lt;
}

/* True when r + k = n, with k reduced once modulo n as the signer does. */
bool r_plus_k_is_n(const unsigned char* r, const unsigned char* kIn) {
    unsigned char k[32], reduced[32];
    // below is 1 when kIn < n. Otherwise reduced holds kIn - n; for example, kIn = n + 5 gives
    // reduced = 5.
    unsigned below = sub32(kIn, kOrderN, reduced);
    const unsigned char keep = static_cast<unsigned char>(0u - below); /* 0xFF: k < n */
    // Selects kIn or its reduction with a byte mask rather than a branch on the secret nonce.
    for (int i = 0; i < 32; i++)
        k[i] = static_cast<unsigned char>((kIn[i] & keep) | (reduced[i] & ~keep));
    unsigned char sum[32];
    unsigned carry = 0;
    // Adds r and k over 32 bytes. A carry out of the top byte means the sum exceeds 2^256 and so
    // cannot equal n.
    for (int i = 31; i >= 0; i--) {
        unsigned v = static_cast<unsigned>(r[i]) + k[i] + carry;
        sum[i] = static_cast<unsigned char>(v & 0xFF);
        carry = v >> 8;
    }
    bool equal = skfcrypto::ct_memcmp(sum, kOrderN, 32) == 0;
    secure_wipe(k, sizeof k);
    secure_wipe(reduced, sizeof reduced);
    secure_wipe(sum, sizeof sum);
    // Uses & instead of && so both conditions are always evaluated, keeping the result free of a
    // branch on secret data.
    return (carry == 0) & equal;
}

bool user_logged_in(const HalcyonDevice* d) { return d->userVerified; }

/* The container handle's device, with a named container in its slot. */
HalcyonDevice* cont_dev(HCONTAINER h) {
    HalcyonDevice* d = dev_from_container(h);
    if (d == nullptr || d->info.container[0] == '\0') return nullptr;
    return d;
}

/* Decodes "PRIKEY" into the 32-byte scalar; a key field whose first half is
 * zero is a key stored in clear. */
bool decode_prikey(const std::string& hex, unsigned char d[32], const char* clearMsg) {
    // The stored blob is 68 bytes: a 4-byte header followed by the 64-byte key field that
    // SKF_GenECCKeyPair fills at the same offset.
    unsigned char blob[68];
    if (!hex_decode_exact(hex, blob, sizeof blob)) return false;
    unsigned char* field = blob + 4;
    // SKF_GenECCKeyPair encrypts the whole 64-byte field, so a non-zero first half is read as
    // encrypted. The scalar is then the last 32 bytes of the SM4 plaintext.
    if (!is_zero(field, 32)) {
        unsigned char plain[64];
        skf_sm4Decrypt(field, 64, plain);
        memcpy(d, plain + 32, 32);
        secure_wipe(plain, sizeof plain);
    } else {
        LOGD("%s", clearMsg);
        memcpy(d, field + 32, 32);
    }
    secure_wipe(blob, sizeof blob);
    return true;
}

/* The signing private key of the container section `s`, checked: a scalar
 * in [1, n-2] whose public point is the stored "PUBKEY" (when there is
 * one). A damaged key, or one read under another storage key, is refused
 * rather than used for a signature that would not verify. */
bool load_signing_key(const DevFile& df, const char* s, unsigned char d[32], const char* clearMsg) {
    std::string hex;
    // Both failures, a missing key and undecodable hex, return false without touching d.
    if (!df.get(s, "PRIKEY", &hex) || !decode_prikey(hex, d, clearMsg)) return false;
    unsigned char nMinus1[32];
    memcpy(nMinus1, kOrderN, 32);
    // Lowering only the least significant byte gives n-1 here with no borrow to propagate.
    nMinus1[31] -= 1;
    // Accepts 1 <= d <= n-2, the same range SKF_GenECCKeyPair draws from. d = 0 and d = n-1 are
    // refused.
    bool ok = !is_zero(d, 32) && less32(d, nMinus1);
    std::string pubHex;
    ECCPUBLICKEYBLOB stored;
    // Without a PUBKEY entry the range check alone decides. With one, the point derived from d
    // must match both stored coordinates.
    if (ok && df.get(s, "PUBKEY", &pubHex)) {
        EccPoint pub;
        unsigned char scratch[32], dCopy[32];
        // The derivation is given a copy, so d itself is never handed to sm2_make_key; the copy
        // and the unused output are wiped afterwards.
        memcpy(dCopy, d, 32);
        ok = hex_decode_exact(pubHex, &stored, sizeof stored) && sm2_make_key(&pub, scratch, dCopy) == 1 &&
             skfcrypto::ct_memcmp(pub.x, stored.XCoordinate + 32, 32) == 0 &&
             skfcrypto::ct_memcmp(pub.y, stored.YCoordinate + 32, 32) == 0;
        secure_wipe(scratch, sizeof scratch);
        secure_wipe(dCopy, sizeof dCopy);
    }
    // On refusal, d is wiped so the caller never holds a half-checked scalar.
    if (!ok) {
        secure_wipe(d, 32);
        LOGE("stored signing key is damaged or does not match its public key\n");
    }
    return ok;
}

/* A stored envelope: its bytes, with CipherLen consistent with its length. */
bool decode_envelope(const std::string& hex, std::string* env) {
    // The length check ensures the 4-byte CipherLen at kEnvCipherLen lies inside the decoded bytes
    // before it is read.
    if (hex.size() % 2 != 0 || hex.size() < 2 * kEnvCipher || !is_hex_text(hex)) return false;
    env->assign(hex.size() / 2, '\0');
    Hex2Byte(hex.data(), &(*env)[0], static_cast<int>(hex.size()));
    ULONG cl;
    // Read with memcpy in host byte order, the same way SKF_ImportECCKeyPair's struct stored it.
    memcpy(&cl, env->data() + kEnvCipherLen, 4);
    // The decoded size must match CipherLen exactly. For example, CipherLen 65 needs 372 + 65 =
    // 437 bytes, that is 874 hex characters; any other length is refused.
    return cl <= kMaxSm2Cipher && env->size() == kEnvCipher + cl;
}

/* SM2 cipher text 0x04 || X || Y || C3 || C2 from the parts of a blob. */
size_t sm2_cipher(unsigned char* out, const unsigned char* x32, const unsigned char* y32,
                  const unsigned char* hash, const unsigned char* c2, ULONG c2len) {
    // out must hold 97 + c2len bytes. Callers use 256-byte buffers with c2len at most
    // kMaxSm2Cipher, so the text is at most 255 bytes.
    out[0] = 0x04;
    memcpy(out + 1, x32, 32);
    memcpy(out + 33, y32, 32);
    memcpy(out + 65, hash, 32);
    memcpy(out + 97, c2, c2len);
    return 97 + c2len;
}

/* Z of the SM2 digest with the whole ID (ENTL covers IDs of any length the
 * hash handle holds). */
void sm2_z(const char* id, size_t idLen, const unsigned char* x32, const unsigned char* y32,
           unsigned char z[32]) {
    sm3_context ctx;
    hk_sm3_starts(&ctx);
    // ENTL is the ID length in bits as two big-endian bytes. A 16-byte ID gives 128 bits, entl =
    // {0x00, 0x80}. The 64-byte cap on IDs keeps this at most 512 bits.
    unsigned bits = static_cast<unsigned>(idLen * 8);
    unsigned char entl[2] = {static_cast<unsigned char>(bits >> 8),
                             static_cast<unsigned char>(bits & 0xFF)};
    hk_sm3_update(&ctx, entl, 2);
    hk_sm3_update(&ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(id)),
                  static_cast<int>(idLen));
    // The order in which data enters Z is ENTL, ID, a, b, xG, yG, then the public key's x and y.
    hk_sm3_update(&ctx, const_cast<unsigned char*>(kCurveParams), sizeof kCurveParams);
    hk_sm3_update(&ctx, const_cast<unsigned char*>(x32), 32);
    hk_sm3_update(&ctx, const_cast<unsigned char*>(y32), 32);
    hk_sm3_finish(&ctx, z);
}

bool supported_symm_alg(ULONG alg) { return alg == SGD_SM4_ECB || alg == SGD_SM4_CBC; }

SessionKey* new_session_key(const unsigned char* key, size_t n, ULONG alg) {
    // calloc zeroes every field, so both directions start not ready and the key is zero-padded.
    SessionKey* k = static_cast<SessionKey*>(calloc(1, sizeof(SessionKey)));
    if (k == nullptr) return nullptr;
    k->alg = alg;
    // Copies at most 16 bytes. A longer input is cut to 16; a shorter one leaves zeros after it.
    memcpy(k->key, key, n < 16 ? n : 16);
    handle_open(&k->handle, kSessionKeyHandle);
    return k;
}

// Returns null for any handle not registered as a session key, including a hash handle.
// SKF_CloseHandle relies on this to tell the two kinds apart.
SessionKey* as_key(HANDLE h) { return reinterpret_cast<SessionKey*>(handle_find(h, kSessionKeyHandle)); }

HASH_PARAM* as_hash(HANDLE h) { return reinterpret_cast<HASH_PARAM*>(handle_find(h, kHashHandle)); }

/* The caller's output capacity. A null buffer asks for the size (SAR_OK), a
 * short one gets the size and SAR_BUFFER_TOO_SMALL: true when the call is
 * answered so, with its result in *rv; false when `need` bytes may be
 * written. */
bool answered_by_size(const void* out, ULONG* outLen, ULONG need, ULONG* rv) {
    // Worked cases: a null out gives SAR_OK with *outLen = need. An out with *outLen = 10 and need
    // = 16 gives SAR_BUFFER_TOO_SMALL with *outLen = 16. Only when out is non-null and large
    // enough does the caller go on to write.
    if (out != nullptr && *outLen >= need) return false;
    *rv = out == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    *outLen = need;
    return true;
}

ULONG cipher_init(HANDLE hKey, const BLOCKCIPHERPARAM& param, bool enc) {
    SessionKey* k = as_key(hKey);
    // Padding type and IV length are checked before any field changes, so a refused Init leaves
    // the previous state of that direction intact.
    if (k == nullptr) return bad_handle(hKey);
    if (param.PaddingType != SKF_NO_PADDING && param.PaddingType != SKF_PKCS5_PADDING)
        return SAR_INVALIDPARAMERR;
    // ECB ignores IV and IVLen. CBC needs exactly one 16-byte block.
    if (k->alg == SGD_SM4_CBC && param.IVLen != 16) return SAR_INVALIDPARAMERR;
    CipherOp& op = enc ? k->enc : k->dec;
    // A repeated Init on the same direction overwrites padding and IV and restarts the operation.
    op.pad = param.PaddingType == SKF_PKCS5_PADDING;
    memset(op.iv, 0, sizeof op.iv);
    if (k->alg == SGD_SM4_CBC) memcpy(op.iv, param.IV, 16);
    op.ready = true;
    return SAR_OK;
}

/* SM4 in the key's mode over whole blocks; `iv` is the chain's start. */
void sm4_blocks(const SessionKey* k, const unsigned char* iv, const BYTE* in, size_t len, BYTE* out,
                bool enc) {
    sm4_context ctx;
    if (enc)
        hk_sm4_setkey_enc(&ctx, const_cast<unsigned char*>(k->key));
    else
        hk_sm4_setkey_dec(&ctx, const_cast<unsigned char*>(k->key));
    if (k->alg == SGD_SM4_CBC) {
        // CBC runs on a copy of iv, so the IV that Init stored is not advanced by this call.
        unsigned char chain[16];
        memcpy(chain, iv, 16);
        hk_sm4_crypt_cbc(&ctx, enc ? 1 : 0, static_cast<unsigned>(len), chain, const_cast<BYTE*>(in),
                         out);
    } else {
        hk_sm4_crypt_ecb(&ctx, enc ? 1 : 0, static_cast<unsigned>(len), const_cast<BYTE*>(in), out);
    }
    // The expanded round keys are wiped so no key schedule stays on the stack.
    secure_wipe(&ctx, sizeof ctx);
}

/* One-step encryption or decryption (an update and a final in one): it
 * ends the operation that EncryptInit or DecryptInit began. ECB without an
 * Init runs without padding; CBC needs its IV from an Init. */
ULONG sm4_one_step(HANDLE hKey, const BYTE* in, ULONG len, BYTE* out, ULONG* outLen, bool enc) {
    SessionKey* k = as_key(hKey);
    if (k == nullptr) return bad_handle(hKey);
    // A null input is allowed only with length 0. That leaves a 16-byte padding block when
    // encrypting with padding, and is refused otherwise.
    if ((in == nullptr && len > 0) || outLen == nullptr) return SAR_INVALIDPARAMERR;
    CipherOp& op = enc ? k->enc : k->dec;
    // CBC needs the IV from an Init. ECB may run without one.
    if (k->alg == SGD_SM4_CBC && !op.ready) return SAR_NOTINITIALIZEERR;
    const bool pad = op.ready && op.pad;
    // Without padding, every length must be a multiple of 16. With padding, encryption takes any
    // length, but decryption still needs whole blocks.
    if (!(enc && pad) && len % 16 != 0) return SAR_INDATALENERR;
    if (!enc && pad && len == 0) return SAR_INDATALENERR;
    if (enc) {
        // Padding always adds 1 to 16 bytes. For example, len 20 gives need 32 with twelve bytes
        // of 0x0C; len 32 gives need 48 with a full block of 0x10.
        const ULONG need = pad ? (len / 16 + 1) * 16 : len;
        // A size query returns here before anything is encrypted and leaves the operation ready.
        if (ULONG rv; answered_by_size(out, outLen, need, &rv)) return rv;
        // A copy is padded and encrypted so the caller's input is never extended or altered.
        std::vector<BYTE> buf(in, in + len);
        if (pad) buf.resize(need, static_cast<BYTE>(need - len));
        sm4_blocks(k, op.iv, buf.data(), need, out, true);
        secure_wipe(buf.data(), buf.size());
        *outLen = need;
    } else {
        // Decryption runs before the output size is known, because the plaintext length depends on
        // the padding byte.
        std::vector<BYTE> plain(len);
        sm4_blocks(k, op.iv, in, len, plain.data(), false);
        ULONG n = len;
        if (pad) {
            /* PKCS#5: checked over the whole last block without an early exit. */
            const unsigned p = plain[len - 1];
            // For example, p = 3 requires only the last three bytes to equal 3. The loop still
            // visits all 16, ignoring bytes outside the padding.
            unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > 16);
            for (unsigned i = 1; i <= 16; i++) {
                unsigned inPad = static_cast<unsigned>(i <= p);
                bad |= inPad & static_cast<unsigned>(plain[len - i] != p);
            }
            if (bad) {
                secure_wipe(plain.data(), plain.size());
                // A padding failure ends the operation, so the next CBC call needs a new
                // DecryptInit.
                op.ready = false;
                return SAR_DECRYPTPADERR;
            }
            n = len - p;
        }
        ULONG rv;
        // The size after padding is removed decides the answer. For example, 32 cipher bytes
        // ending in 0x05 need 27 output bytes.
        bool answered = answered_by_size(out, outLen, n, &rv);
        if (!answered) {
            memcpy(out, plain.data(), n);
            *outLen = n;
        }
        secure_wipe(plain.data(), plain.size());
        // A size query returns here with the operation still ready, so the caller can repeat the
        // call with a buffer.
        if (answered) return rv;
    }
    // A completed call ends the operation. CBC then needs a new Init, and ECB falls back to no
    // padding.
    op.ready = false;
    return SAR_OK;
}

}  // namespace

/* ---- not offered by the soft key ---------------------------------------- */

SKF_EXPORT ULONG SKF_GenExtRSAKey(DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*) {
    // Every entry point from here through SKF_MacFinal returns SAR_NOTSUPPORTYETERR without
    // reading its arguments.
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_RSASignData(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_RSAVerify(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_RSAExportSessionKey(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*,
                                         HANDLE*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*,
                                           ULONG*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*,
                                           ULONG*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB,
                                         HANDLE*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCCIPHERBLOB) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE, ECCPRIVATEKEYBLOB*, PECCCIPHERBLOB, BYTE*, ULONG*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ExtECCSign(DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*,
                                                  ULONG, HANDLE*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*,
                                                        ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                                                        BYTE*, ULONG, BYTE*, ULONG, HANDLE*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG,
                                        HANDLE*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_EncryptUpdate(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) {
    // Multi-part calls are refused. Data passes only through the one-step SKF_Encrypt, SKF_Decrypt
    // and SKF_Digest, each of which ends the operation an Init began.
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_EncryptFinal(HANDLE, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_DecryptUpdate(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_DecryptFinal(HANDLE, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_DigestUpdate(HANDLE, BYTE*, ULONG) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_DigestFinal(HANDLE, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_MacInit(HANDLE, BLOCKCIPHERPARAM*, HANDLE*) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_Mac(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_MacUpdate(HANDLE, BYTE*, ULONG) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_MacFinal(HANDLE, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }

SKF_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    // The parameter block arrives by value. cipher_init copies the IV it needs into the key, so
    // nothing of the caller's is kept.
    return cipher_init(hKey, EncryptParam, true);
}
SKF_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return cipher_init(hKey, DecryptParam, false);
}

/* ---- random and keys ---------------------------------------------------- */

SKF_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    if (dev_from_handle(hDev) == nullptr) return bad_handle(hDev);
    if (pbRandom == nullptr) return SAR_INVALIDPARAMERR;
    // The device handle is only checked; the bytes come from skf_random whatever device is named.
    return skf_random(pbRandom, ulRandomLen) ? SAR_OK : SAR_FAIL;
}

SKF_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    HalcyonDevice* d = cont_dev(hContainer);
    if (d == nullptr) return bad_handle(hContainer);
    // Only SGD_SM2_1 is accepted. Login is checked before any random draw or file access.
    if (pBlob == nullptr || ulAlgId != SGD_SM2_1) return SAR_INVALIDPARAMERR;
    if (!user_logged_in(d)) return SAR_USER_NOT_LOGGED_IN;

    /* A private key in [1, n-2], drawn afresh until one fits. */
    unsigned char nMinus1[32];
    memcpy(nMinus1, kOrderN, 32);
    nMinus1[31] -= 1;
    unsigned char rnd[32], priv[32];
    EccPoint pub;
    bool made = false;
    // Draws at most 64 candidates and rejects any outside [1, n-2]. A failing random source stops
    // the loop at once instead of retrying.
    for (int attempt = 0; attempt < 64 && !made; attempt++) {
        if (!skf_random(rnd, sizeof rnd)) break;
        if (is_zero(rnd, 32) || !less32(rnd, nMinus1)) continue;
        made = sm2_make_key(&pub, priv, rnd) == 1;
    }
    secure_wipe(rnd, sizeof rnd);
    if (!made) {
        LOGE("SKF_GenECCKeyPair生成公私钥对失败\n");
        return SAR_FAIL;
    }
    // The public blob is filled before the file is opened, so it holds the new key even when
    // storing the pair fails below.
    memset(pBlob, 0, sizeof *pBlob);
    pBlob->BitLen = 256;
    memcpy(pBlob->XCoordinate + 32, pub.x, 32);
    memcpy(pBlob->YCoordinate + 32, pub.y, 32);

    DevFile df;
    // The device file is opened for writing; nothing reaches disk until commit.
    if (df.open(d->info.devName, true) != SAR_OK) {
        secure_wipe(priv, sizeof priv);
        return SAR_FILEERR;
    }
    std::string s = std::string("CONT_") + d->info.container;
    // The container must be one listed for this device's application, otherwise nothing is stored.
    if (!container_is_apps(df, d)) {
        secure_wipe(priv, sizeof priv);
        return SAR_FILEERR;
    }
    ECCPRIVATEKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    blob.BitLen = 256;
    // The scalar goes into the last 32 bytes, where decode_prikey reads it back after decryption.
    memcpy(blob.PrivateKey + 32, priv, 32);
    secure_wipe(priv, sizeof priv);
    unsigned char enc[64];
    // The whole 64-byte field is encrypted. decode_prikey uses a non-zero first half to tell this
    // form from a key stored in clear.
    skf_sm4Encrypt(blob.PrivateKey, 64, enc);
    memcpy(blob.PrivateKey, enc, 64);
    df.set(s.c_str(), "PRIKEY", hex_upper(&blob, sizeof blob));
    // PUBKEY is what load_signing_key compares a decoded private key against before signing.
    df.set(s.c_str(), "PUBKEY", hex_upper(pBlob, sizeof *pBlob));
    secure_wipe(&blob, sizeof blob);
    // Both entries are written in one commit, so the file holds either the old pair or the new
    // one.
    return df.commit();
}

SKF_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    HalcyonDevice* d = cont_dev(hContainer);
    if (d == nullptr) return bad_handle(hContainer);
    if (pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
    if (!user_logged_in(d)) return SAR_USER_NOT_LOGGED_IN;
    ULONG cl = pEnvelopedKeyBlob->ECCCipherBlob.CipherLen;
    // Only envelopes whose C2 fits the stored format are accepted; the envelope itself is not
    // decrypted here.
    if (cl > kEnvMaxStoredCipher) return SAR_INDATALENERR;
    DevFile df;
    if (df.open(d->info.devName, true) != SAR_OK) return SAR_FILEERR;
    std::string s = std::string("CONT_") + d->info.container;
    if (!container_is_apps(df, d)) return SAR_FILEERR;
    // Only kEnvCipher + CipherLen bytes of the blob are stored. decode_envelope later requires
    // that exact length back.
    df.set(s.c_str(), "ENVELOPEDKEY", hex_upper(pEnvelopedKeyBlob, kEnvCipher + cl));
    return df.commit();
}

SKF_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                 PECCSIGNATUREBLOB pSignature) {
    HalcyonDevice* d = cont_dev(hContainer);
    if (d == nullptr) return bad_handle(hContainer);
    // The input must be a 32-byte digest, such as SKF_Digest produces; no hashing happens here.
    if (pbData == nullptr || pSignature == nullptr || ulDataLen != 32)
        return SAR_INVALIDPARAMERR;
    if (!user_logged_in(d)) return SAR_USER_NOT_LOGGED_IN;
    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    std::string s = std::string("CONT_") + d->info.container;
    if (!container_is_apps(df, d)) {
        LOGE("SKF_ECCSignData容器不存在\n");
        return SAR_FILEERR;
    }
    std::string hex;
    // Checked here only to log which entry is missing. load_signing_key reads PRIKEY again itself.
    if (!df.get(s.c_str(), "PRIKEY", &hex)) {
        LOGE("SKF_ECCSignData签名私钥不存在\n");
        return SAR_FILEERR;
    }
    unsigned char priv[32];
    if (!load_signing_key(df, s.c_str(), priv, "SKF_ECCSignData签名私钥非加密\n")) return SAR_FILEERR;
    /* A fresh nonce for every attempt; a signature with s = 0 or r + k = n
     * is never given out. */
    EccSig sig;
    unsigned char k[32];
    bool ok = false;
    // A fresh nonce is drawn for every attempt, up to 64. A random-source failure ends the loop
    // and the call returns SAR_FAIL.
    for (int attempt = 0; attempt < 64 && !ok; attempt++) {
        if (!skf_random(k, sizeof k)) break;
        if (hk_sm2_sign_without_preprocess(&sig, pbData, priv, k) != 1) continue;
        if (is_zero(sig.s, 32) || is_zero(sig.r, 32) || r_plus_k_is_n(sig.r, k)) continue;
        ok = true;
    }
    secure_wipe(k, sizeof k);
    secure_wipe(priv, sizeof priv);
    if (!ok) {
        LOGE("SKF_ECCSignData签名失败\n");
        return SAR_FAIL;
    }
    // The blob is zeroed and r and s placed in the last 32 bytes of their fields, the layout
    // SKF_ECCVerify reads back.
    memset(pSignature, 0, sizeof *pSignature);
    memcpy(pSignature->r + 32, sig.r, 32);
    memcpy(pSignature->s + 32, sig.s, 32);
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    // Verification needs only an open device handle, not a container or a login.
    if (dev_from_handle(hDev) == nullptr) return bad_handle(hDev);
    if (pECCPubKeyBlob == nullptr || pbData == nullptr ||
        pSignature == nullptr || ulDataLen != 32)
        return SAR_INVALIDPARAMERR;
    EccPoint pub;
    EccSig sig;
    memcpy(pub.x, pECCPubKeyBlob->XCoordinate + 32, 32);
    memcpy(pub.y, pECCPubKeyBlob->YCoordinate + 32, 32);
    memcpy(sig.r, pSignature->r + 32, 32);
    memcpy(sig.s, pSignature->s + 32, 32);
    if (hk_sm2_verify_without_preprocess(&sig, pbData, &pub) == 1) return SAR_OK;
    LOGE("SSKF_ECCVerify验签失败\n");
    return SAR_FAIL;
}

SKF_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                     ULONG* pulBlobLen) {
    HalcyonDevice* d = cont_dev(hContainer);
    if (d == nullptr) return bad_handle(hContainer);
    if (pulBlobLen == nullptr) return SAR_INVALIDPARAMERR;

    // The returned path is heap memory; both branches below free it before reaching any return.
    char* list = GetPubKeysFile(ukey_pubkey_dir().c_str());
    // A device listed in the public-key file has its key served from there for both values of
    // bSignFlag. The container is not read.
    if (list != nullptr && CheckDevInPubKeysFile(list, d->info.devName)) {
        std::string text;
        bool loaded = ini::read_file(list, &text);
        free(list);
        if (!loaded) {
            LOGE("加载公钥文件失败。");
            return SAR_FILEERR;
        }
        std::string key;
        if (!ini::get(text, d->info.devName, "publickey", &key)) {
            LOGE("设备：%s加密公钥不存在\n", d->info.devName);
            return SAR_FILEERR;
        }
        // A four-byte prefix is prepended to the stored hex so the result has exactly the blob's
        // size. Any other stored length is refused with SAR_INDATALENERR.
        std::string full = "00010000" + key;
        if (full.size() != 2 * sizeof(ECCPUBLICKEYBLOB)) {
            LOGE("SKF_ExportPublicKey error. publicKey len error.");
            return SAR_INDATALENERR;
        }
        unsigned char blob[sizeof(ECCPUBLICKEYBLOB)];
        if (!hex_decode_exact(full, blob, sizeof blob)) {
            LOGE("SKF_ExportPublicKey error. publicKey len error.");
            return SAR_INDATALENERR;
        }
        if (ULONG rv; answered_by_size(pbBlob, pulBlobLen, sizeof blob, &rv)) return rv;
        memcpy(pbBlob, blob, sizeof blob);
        *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
        return SAR_OK;
    }
    // Reached also when list is null, where free does nothing.
    free(list);

    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    std::string s = std::string("CONT_") + d->info.container;
    if (!container_is_apps(df, d)) {
        LOGE("SKF_ExportPublicKey容器不存在\n");
        return SAR_FILEERR;
    }
    std::string hex;
    unsigned char blob[sizeof(ECCPUBLICKEYBLOB)];
    // A true bSignFlag yields the signing public key. False yields the public key held in the
    // stored envelope at kEnvPubKey.
    if (bSignFlag) {
        if (!df.get(s.c_str(), "PUBKEY", &hex) || !hex_decode_exact(hex, blob, sizeof blob)) {
            LOGE("SKF_ECCSignData签名公钥不存在\n");
            return SAR_FILEERR;
        }
    } else {
        std::string env;
        if (!df.get(s.c_str(), "ENVELOPEDKEY", &hex) || !decode_envelope(hex, &env)) {
            LOGE("SKF_ECCSignData加密公钥不存在\n");
            return SAR_FILEERR;
        }
        memcpy(blob, env.data() + kEnvPubKey, sizeof blob);
    }
    // The size is answered only after the key has been found, so a size query still fails when the
    // key is missing.
    if (ULONG rv; answered_by_size(pbBlob, pulBlobLen, sizeof blob, &rv)) return rv;
    memcpy(pbBlob, blob, sizeof blob);
    *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                      ULONG ulWrapedLen, HANDLE* phKey) {
    HalcyonDevice* d = cont_dev(hContainer);
    if (d == nullptr) return bad_handle(hContainer);
    if (pbWrapedData == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    if (!supported_symm_alg(ulAlgId)) return SAR_NOTSUPPORTYETERR;
    if (!user_logged_in(d)) return SAR_USER_NOT_LOGGED_IN;
    /* The caller's length bounds every read: the fixed part first, then the
     * cipher text that the blob claims. */
    constexpr ULONG kFixed = offsetof(ECCCIPHERBLOB, Cipher);
    // Ensures the fixed part, including CipherLen, lies within the caller's buffer before any of
    // it is read.
    if (ulWrapedLen < kFixed) return SAR_INDATALENERR;
    const PECCCIPHERBLOB wrapped = reinterpret_cast<PECCCIPHERBLOB>(pbWrapedData);
    ULONG wrappedLen;
    // Copied out with memcpy rather than read as a field, so the caller's buffer needs no
    // particular alignment.
    memcpy(&wrappedLen, &wrapped->CipherLen, 4);
    // Subtracting on the caller's side cannot wrap after the check above, whereas kFixed +
    // wrappedLen could. For example, ulWrapedLen = kFixed + 16 permits a CipherLen of at most 16.
    if (wrappedLen > kMaxSm2Cipher || wrappedLen > ulWrapedLen - kFixed) return SAR_INDATALENERR;

    DevFile df;
    if (df.open(d->info.devName, false) != SAR_OK) return SAR_FILEERR;
    std::string s = std::string("CONT_") + d->info.container;
    if (!container_is_apps(df, d)) {
        LOGE("readEnvelopedKey容器不存在\n");
        return SAR_FILEERR;
    }
    std::string hex, env;
    if (!df.get(s.c_str(), "ENVELOPEDKEY", &hex) || !decode_envelope(hex, &env)) {
        LOGE("readEnvelopedAndPriKey数字信封不存在\n");
        return SAR_FILEERR;
    }
    unsigned char signPriv[32];
    if (!df.get(s.c_str(), "PRIKEY", &hex)) {
        LOGE("readEnvelopedAndPriKey签名私钥不存在\n");
        return SAR_FILEERR;
    }
    if (!load_signing_key(df, s.c_str(), signPriv, "readEnvelopedAndPriKey签名私钥非加密\n"))
        return SAR_FILEERR;

    const unsigned char* e = reinterpret_cast<const unsigned char*>(env.data());
    ULONG envLen;
    // Already bounded by decode_envelope to kMaxSm2Cipher, so the rebuilt text fits the 256-byte
    // buffers.
    memcpy(&envLen, e + kEnvCipherLen, 4);
    unsigned char cipher[256], plain[256];
    uint8_t plainLen = 0;
    size_t cLen = sm2_cipher(cipher, e + kEnvCipherX, e + kEnvCipherY, e + kEnvHash,
                             e + kEnvCipher, envLen);
    // First stage: the signing private key opens the envelope's SM2 cipher text, which yields the
    // symmetric key protecting the encryption private key.
    int ok = hk_sm2_decrypt(plain, &plainLen, cipher, static_cast<uint8_t>(cLen), signPriv);
    secure_wipe(signPriv, sizeof signPriv);
    if (ok != 1) {
        LOGE("SKF_ImportSessionKey使用签名私钥解密对称密钥失败\n");
        secure_wipe(plain, sizeof plain);
        return SAR_FAIL;
    }
    LOGD("SKF_ImportSessionKey对称密钥明文：%d bytes\n", plainLen);

    unsigned char symKey[16] = {0};
    // The recovered key is cut or zero-padded to 16 bytes, whatever length the decryption
    // produced.
    memcpy(symKey, plain, plainLen < 16 ? plainLen : 16);
    secure_wipe(plain, sizeof plain);
    sm4_context ctx;
    hk_sm4_setkey_dec(&ctx, symKey);
    unsigned char encPriv[32];
    // Second stage: 32 bytes at kEnvEncPriKey are decrypted in ECB with that key, giving the
    // encryption private key.
    hk_sm4_crypt_ecb(&ctx, 0, 32, const_cast<unsigned char*>(e + kEnvEncPriKey), encPriv);
    secure_wipe(&ctx, sizeof ctx);
    secure_wipe(symKey, sizeof symKey);

    // Third stage: the caller's wrapped session key is opened with the encryption private key,
    // using the length checked against ulWrapedLen.
    cLen = sm2_cipher(cipher, wrapped->XCoordinate + 32, wrapped->YCoordinate + 32, wrapped->HASH,
                      wrapped->Cipher, wrappedLen);
    ok = hk_sm2_decrypt(plain, &plainLen, cipher, static_cast<uint8_t>(cLen), encPriv);
    secure_wipe(encPriv, sizeof encPriv);
    if (ok != 1) {
        LOGE("SKF_ImportSessionKey使用加密私钥解密会话密钥失败\n");
        secure_wipe(plain, sizeof plain);
        return SAR_FAIL;
    }
    LOGD("SKF_ImportSessionKey会话密钥明文：%d bytes\n", plainLen);
    LOGD("SKF_ImportSessionKey使用加密私钥解密会话密钥成功：%d\n", plainLen);
    // new_session_key keeps at most 16 of the recovered bytes, zero-padding a shorter key.
    SessionKey* k = new_session_key(plain, plainLen, ulAlgId);
    secure_wipe(plain, sizeof plain);
    if (k == nullptr) {
        LOGE("SKF_ImportSessionKey分配内存失败\n");
        return SAR_FAIL;
    }
    *phKey = k;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    /* The device is not needed for a key given in clear, but a handle that
     * is given must be a device. */
    if (hDev != nullptr && dev_from_handle(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if (pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    /* A key is used only in the mode asked for. */
    if (!supported_symm_alg(ulAlgID)) return SAR_NOTSUPPORTYETERR;
    // Always reads 16 bytes from pbKey, so the caller's buffer must hold at least that many.
    SessionKey* k = new_session_key(pbKey, 16, ulAlgID);
    if (k == nullptr) {
        LOGE("SKF_SetSymmKey分配内存失败\n");
        return SAR_FAIL;
    }
    *phKey = k;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                             ULONG* pulEncryptedLen) {
    return sm4_one_step(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, true);
}

SKF_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                             BYTE* pbData, ULONG* pulDataLen) {
    return sm4_one_step(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, false);
}

/* ---- digest ----------------------------------------------------------------- */

SKF_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
    (void)ulAlgID;
    if (dev_from_handle(hDev) == nullptr) return bad_handle(hDev);
    // The ID is limited to 64 bytes to fit IDA; an empty ID is accepted. ulAlgID is not checked.
    if (pPubKey == nullptr || pucID == nullptr || ulIDLen > 64 ||
        phHash == nullptr)
        return SAR_INVALIDPARAMERR;
    // calloc zeroes IDA beyond the copied ID, which gives SKF_Digest's strnlen a terminator for
    // IDs shorter than 64 bytes.
    HASH_PARAM* h = static_cast<HASH_PARAM*>(calloc(1, sizeof(HASH_PARAM)));
    if (h == nullptr) return SAR_FAIL;
    hk_sm3_starts(&h->sm3Context);
    memcpy(&h->pubKeyBlob, pPubKey, sizeof h->pubKeyBlob);
    memcpy(h->IDA, pucID, ulIDLen);
    h->IDALen = static_cast<int>(ulIDLen);
    handle_open(&h->handle, kHashHandle);
    *phHash = h;
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                            ULONG* pulHashLen) {
    HASH_PARAM* h = as_hash(hHash);
    if (h == nullptr) return bad_handle(hHash);
    if (pbData == nullptr || pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    // The size is answered before any hashing. A null pbHashData returns 32 with SAR_OK.
    if (ULONG rv; answered_by_size(pbHashData, pulHashLen, 32, &rv)) return rv;
    unsigned char z[32], e[32];
    /* The ID enters Z up to its first NUL byte. */
    sm2_z(h->IDA, strnlen(h->IDA, sizeof h->IDA), h->pubKeyBlob.XCoordinate + 32,
          h->pubKeyBlob.YCoordinate + 32, z);
    // A local context is used, so each call computes SM3(Z || data) from scratch. Repeating it on
    // one handle gives the same digest for the same data.
    sm3_context ctx;
    hk_sm3_starts(&ctx);
    hk_sm3_update(&ctx, z, 32);
    // Data is fed in pieces of at most 1 GiB so each update's int length stays positive. For
    // example, 3 GiB goes in as three updates.
    const ULONG chunk = 1u << 30;
    for (ULONG done = 0; done < ulDataLen;) {
        ULONG n = ulDataLen - done < chunk ? ulDataLen - done : chunk;
        hk_sm3_update(&ctx, pbData + done, static_cast<int>(n));
        done += n;
    }
    hk_sm3_finish(&ctx, e);
    *pulHashLen = 32;
    memcpy(pbHashData, e, 32);
    return SAR_OK;
}

SKF_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    // Closing a null handle is accepted as a no-op.
    if (hHandle == nullptr) return SAR_OK;
    // Session keys are tried first and hash handles second. Any other handle is refused.
    if (SessionKey* k = as_key(hHandle)) {
        // The handle is unregistered before its memory is wiped and freed, so a later lookup of
        // the same pointer finds nothing.
        handle_close(&k->handle);
        secure_wipe(k, sizeof *k);
        free(k);
        return SAR_OK;
    }
    if (HASH_PARAM* h = as_hash(hHandle)) {
        handle_close(&h->handle);
        secure_wipe(h, sizeof *h);
        free(h);
        return SAR_OK;
    }
    return SAR_INVALIDHANDLEERR;
}
