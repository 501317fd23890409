#!/usr/bin/env bash
# The ThreadSanitizer stage builds only the executables listed with
# skf_thread_tests(). A test whose name marks it as a thread test but that
# lives in an unlisted executable would silently never run there; this check
# fails the stage instead.
#   check-thread-tests.sh <build dir> <test-name pattern (ERE)>
set -euo pipefail
build=${1:?build directory}
pattern=${2:?test-name pattern}
root=$(cd "$(dirname "$0")/.." && pwd)
listed="$build/thread_test_sources.txt"
[ -f "$listed" ] || { echo "thread tests: $listed is missing (configure with SKF_TESTS)"; exit 1; }

missing=0
while IFS= read -r file; do
  if ! grep -qxF "$file" "$listed"; then
    echo "thread tests: $file holds tests matching '$pattern' but is in no skf_thread_tests() executable"
    missing=1
  fi
done < <(grep -rlE --include='*.cpp' --include='*.cc' \
           "^[[:space:]]*TEST(_F|_P)?[[:space:]]*\([^)]*($pattern)" \
           "$root/tests" | sort)
exit $missing
