#!/bin/sh
# The soft-key library exports its SM2/SM3/SM4 primitives under their fixed
# names and, apart from those, only SKF_ functions.
set -eu
lib=${1:?library}
expected="EccPoint_is_on_curve ecc_make_key ecc_valid_public_key ecdh_shared_secret
hk_sm2_decrypt hk_sm2_encrypt hk_sm2_get_e hk_sm2_sign hk_sm2_sign_without_preprocess
hk_sm2_verify hk_sm2_verify_without_preprocess hk_sm3 hk_sm3_file hk_sm3_finish hk_sm3_hmac
hk_sm3_hmac_finish hk_sm3_hmac_starts hk_sm3_hmac_update hk_sm3_process hk_sm3_starts
hk_sm3_update hk_sm4_crypt_cbc hk_sm4_crypt_ecb hk_sm4_setkey_dec hk_sm4_setkey_enc
hk_x9_63_kdf_sm3 sm2_get_z sm2_make_key"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
status=0
for name in $expected; do
  if ! printf '%s\n' "$exported" | grep -qx "$name"; then
    echo "missing export: $name"
    status=1
  fi
done
for name in $exported; do
  case "$name" in
    SKF_*) continue ;;
  esac
  if ! printf '%s\n' $expected | grep -qx "$name"; then
    echo "unexpected export: $name"
    status=1
  fi
done
exit $status
