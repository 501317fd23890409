#!/usr/bin/env bash
# The demo console koruTest_linux on the soft key against a real zel-platform:
# item 0 (initialise, authenticate, create a group and get its key) and an
# encryption test under that key, typed in as a person would, then the
# platform is stopped.
set -euo pipefail
build=$(cd "$1" && pwd)
platform=$(find "$build" -type f -name zel-platform -perm -u+x 2>/dev/null | head -n 1)
koru=$(find "$build" -type f -name koruTest_linux -perm -u+x 2>/dev/null | head -n 1)
if [ -z "$platform" ] || [ -z "$koru" ]; then
  echo "koruTest_linux: console or platform not built"
  exit 0
fi
work=$(mktemp -d /tmp/koru_tour.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A free port, so the tour never meets another service on the default one.
"$platform" --port 0 --state "$work/state" >"$work/platform.out" 2>&1 &
pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/platform.out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "zel-platform did not start:"; cat "$work/platform.out"; exit 1
fi
echo "zel-platform: pid $pid on 127.0.0.1:$port, state in a temporary directory"

# Medium 6 with the default key directory; item 0 with Enter at every prompt
# but the port; item 4 with three packets of 32 random bytes under the group
# key, ECB with PKCS7; then 999.
cd "$work"
status=0
printf '6\n\n0\n\n\n\n\n\n%s\n\n4\n3\n0\n32\ny\n0\n1\n999\n' "$port" | "$koru" >"$work/console.out" 2>"$work/console.err" || status=$?
# Prompts end without a line end, so results follow them on one line: show
# from the bracketed label on.
grep -oE '【(初始化测试|入网测试|创建组并获取组密钥|加解密测试)】.*|^#.*|^加密总耗时.*|^解密总耗时.*|#+ 3次加解密测试结束.*' "$work/console.out" \
  | sed 's/token=\([0-9A-F]\{8\}\)[0-9A-F]*/token=\1.../' || true
echo "koruTest_linux exited with $status"
grep -q '全部成功' "$work/console.out" || { echo "item 0 did not succeed"; exit 1; }
grep -q '3次加解密测试结束' "$work/console.out" || { echo "the encryption test did not finish"; exit 1; }
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
echo "zel-platform stopped"
