// One SM4-ECB block with OpenSSL, for the tour's device authentication (the
// cryptogram is computed outside the library, as a host application would).
#pragma once

#include <openssl/evp.h>

inline void tour_sm4_ecb_block(const unsigned char key[16], const unsigned char in[16], unsigned char out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
}
