// libskf_halcyon exports exactly its SKF functions and its primitives, and
// needs nothing but the C library at run time.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

namespace {

// Runs cmd through the shell and collects each non-empty output line, with trailing CR and LF
// removed, into a set. If popen fails the set is empty, and the export test then reports every
// expected name as missing.
std::set<std::string> run_lines(const std::string& cmd) {
    std::set<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (!s.empty()) out.insert(s);
    }
    pclose(p);
    return out;
}

// The complete set of defined dynamic symbols the library must have: every name here must be
// exported, and nothing else may be.
const char* const kExpected[] = {
    // device, PIN, application, file and container functions
    "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent", "SKF_EnumDev", "SKF_ConnectDev",
    "SKF_DisConnectDev", "SKF_GetDevState", "SKF_SetLabel", "SKF_GetDevInfo", "SKF_LockDev",
    "SKF_UnlockDev", "SKF_ChangeDevAuthKey", "SKF_DevAuth", "SKF_ChangePIN", "SKF_GetPINInfo",
    "SKF_VerifyPIN", "SKF_UnblockPIN", "SKF_ClearSecureState", "SKF_CreateApplication",
    "SKF_EnumApplication", "SKF_DeleteApplication", "SKF_OpenApplication", "SKF_CloseApplication",
    "SKF_CreateFile", "SKF_DeleteFile", "SKF_EnumFiles", "SKF_GetFileInfo", "SKF_ReadFile",
    "SKF_WriteFile", "SKF_CreateContainer", "SKF_DeleteContainer", "SKF_OpenContainer",
    "SKF_CloseContainer", "SKF_EnumContainer", "SKF_GetContainerType", "SKF_ImportCertificate",
    "SKF_ExportCertificate",
    // cryptographic functions
    "SKF_GenRandom", "SKF_GenExtRSAKey", "SKF_GenRSAKeyPair", "SKF_ImportRSAKeyPair",
    "SKF_RSASignData", "SKF_RSAVerify", "SKF_RSAExportSessionKey", "SKF_ExtRSAPubKeyOperation",
    "SKF_ExtRSAPriKeyOperation", "SKF_GenECCKeyPair", "SKF_ImportECCKeyPair", "SKF_ECCSignData",
    "SKF_ECCVerify", "SKF_ECCExportSessionKey", "SKF_ExtECCEncrypt", "SKF_ExtECCDecrypt",
    "SKF_ExtECCSign", "SKF_ExtECCVerify", "SKF_GenerateAgreementDataWithECC",
    "SKF_GenerateAgreementDataAndKeyWithECC", "SKF_GenerateKeyWithECC", "SKF_ExportPublicKey",
    "SKF_ImportSessionKey", "SKF_SetSymmKey", "SKF_EncryptInit", "SKF_Encrypt",
    "SKF_EncryptUpdate", "SKF_EncryptFinal", "SKF_DecryptInit", "SKF_Decrypt",
    "SKF_DecryptUpdate", "SKF_DecryptFinal", "SKF_DigestInit", "SKF_Digest", "SKF_DigestUpdate",
    "SKF_DigestFinal", "SKF_MacInit", "SKF_Mac", "SKF_MacUpdate", "SKF_MacFinal",
    "SKF_CloseHandle",
    // settings of the soft key
    "SKF_SetUKeyPath", "SKF_SetLogLevel", "SKF_SetStorageKey",
    // primitives
    "hk_sm4_setkey_enc", "hk_sm4_setkey_dec", "hk_sm4_crypt_ecb", "hk_sm4_crypt_cbc",
    "hk_sm3_starts", "hk_sm3_update", "hk_sm3_finish", "hk_sm3_process", "hk_sm3", "hk_sm3_file",
    "hk_sm3_hmac_starts", "hk_sm3_hmac_update", "hk_sm3_hmac_finish", "hk_sm3_hmac",
    "hk_x9_63_kdf_sm3", "sm2_make_key", "sm2_get_z", "hk_sm2_get_e",
    "hk_sm2_sign_without_preprocess", "hk_sm2_sign", "hk_sm2_verify_without_preprocess",
    "hk_sm2_verify", "hk_sm2_encrypt", "hk_sm2_decrypt", "ecc_make_key", "ecc_valid_public_key",
    "ecdh_shared_secret", "EccPoint_is_on_curve",
};

TEST(SoftkeyExports, ExactlyTheInterface) {
    // nm -D --defined-only lists the symbols the library defines for dynamic linking. awk keeps
    // entries whose type letter is T, W, D, B, R or V and prints their names. sed cuts a version
    // suffix such as "@@V1" so that plain names are compared.
    std::set<std::string> got = run_lines(std::string("nm -D --defined-only ") + SOFTKEY_LIB +
                                          " | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sed 's/@.*//'");
    std::set<std::string> want(std::begin(kExpected), std::end(kExpected));
    // This loop and the next together demand set equality; a name listed twice by nm collapses in
    // the set.
    for (auto& n : want) EXPECT_TRUE(got.count(n)) << "missing export " << n;
    for (auto& n : got) EXPECT_TRUE(want.count(n)) << "unexpected export " << n;
}

TEST(SoftkeyExports, DependsOnlyOnTheCLibrary) {
    // objdump -p prints the dynamic section, and its NEEDED entries name each shared library
    // loaded at run time.
    std::set<std::string> needed = run_lines(std::string("objdump -p ") + SOFTKEY_LIB +
                                             " | awk '$1 == \"NEEDED\" {print $2}'");
    for (auto& n : needed) {
        // rfind(prefix, 0) == 0 is a prefix test: "libc.so.6" matches "libc.so", and
        // "libcrypto.so.3" does not.
        bool libcFamily = n.rfind("libc.so", 0) == 0 || n.rfind("ld-linux", 0) == 0 ||
                          n.rfind("libm.so", 0) == 0 || n.rfind("libpthread.so", 0) == 0;
        // Sanitizer runtimes and the C++ runtime libraries they pull in are accepted only when
        // SOFTKEY_SANITIZED is defined.
        bool sanitizer = n.find("asan") != std::string::npos || n.find("ubsan") != std::string::npos ||
                         n.rfind("libstdc++", 0) == 0 || n.rfind("libgcc_s", 0) == 0;
#if defined(SOFTKEY_SANITIZED)
        EXPECT_TRUE(libcFamily || sanitizer) << n;
#else
        (void)sanitizer;
        EXPECT_TRUE(libcFamily) << "needs " << n;
#endif
    }
}

}  // namespace
