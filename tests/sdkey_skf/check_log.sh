#!/usr/bin/env bash
# The library's log of the whole end-to-end run holds no PIN, PIN block,
# key or cryptogram: neither as text nor as a hex dump.
#   check_log.sh LOGFILE
set -euo pipefail
log=$1
[ -s "$log" ] || { echo "no log at $log"; exit 1; }
# The run must have been logged at all, or the check proves nothing.
grep -q "SKF_VerifyPIN" "$log" || { echo "log lacks the PIN calls"; exit 1; }
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n' | tr a-f A-F; }
fail=0
for secret in 'AdmPin#3307' 'UsrPin#8841' 'NewUser1' '1234567890123456' '1234567812345678'; do
  for needle in "$secret" "$(hex "$secret")"; do
    if grep -qF -- "$needle" "$log"; then echo "log contains a secret: $needle"; fail=1; fi
  done
done
for title in 'padPin ' 'hashData ' 'funRand ' 'ciphertPin ' 'ciphertext '; do
  if grep -qF -- "$title" "$log"; then echo "log carries PIN material titled '$title'"; fail=1; fi
done
exit $fail
