#!/usr/bin/env bash
# The harbor build of the layer leaves exactly its f_* functions exportable;
# the citadel build leaves nothing of the layer visible.
set -euo pipefail
harbor=$1 citadel=$2
expected="f_chdir f_chdrive f_close f_closedir f_deldir f_expand f_getfree f_lseek f_mkdir f_mkfs f_mount f_open f_opendir f_read f_readdir f_rename f_stat f_sync f_truncate f_unlink f_write"
layer_names() { nm -D --defined-only "$1" | awk '$2 ~ /^[TtWw]$/ {print $3}' | { grep -v -E '^(disk_|get_fattime|_init$|_fini$)' || true; } | sort | tr '\n' ' ' | sed 's/ $//'; }
got=$(layer_names "$harbor")
if [ "$got" != "$expected" ]; then
  echo "harbor build exports: $got"
  echo "expected:             $expected"
  exit 1
fi
got=$(layer_names "$citadel")
if [ -n "$got" ]; then
  echo "citadel build exports: $got"
  exit 1
fi
echo "harbor build: the 21 f_* functions exportable; citadel build: none"
