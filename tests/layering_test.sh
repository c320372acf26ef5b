#!/usr/bin/env bash
# The layering check itself: quiet on a tree that keeps the folder order,
# failing with the file and line on each include against it.
# Usage: layering_test.sh CHECKER
set -euo pipefail
check=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

put() { mkdir -p "$root/$(dirname "$1")"; printf '%s\n' "$2" > "$root/$1"; }
put core/base/a.h '#pragma once'
put core/testkit/t.h '#include "core/base/a.h"'
put core/base/a_test.cpp '#include "core/testkit/t.h"'
put sync/s.cpp '#include "core/base/a.h"
#include "sync/s.h"
#include "maps/m.h"'
put tests/e2e.cpp '#include "app/routes.h"'
put tools/x.cpp '#include "sync/s.h"'
"$check" "$root" || { echo "a tree in order was refused"; exit 1; }

expect_refused() {  # $1: file, $2: include, $3: what the report must name
  put "$1" "#include \"$2\""
  if out=$("$check" "$root"); then
    echo "the include of $2 from $1 was let through"; exit 1
  fi
  grep -qF "$3" <<<"$out" || { echo "report does not name $3: $out"; exit 1; }
  rm "$root/$1"
}
expect_refused core/base/up.cpp sync/s.h "core/base/up.cpp:1"
expect_refused fetch/f.h gateway/g.h "fetch/f.h:1"
expect_refused maps/m.cpp field/w.h "maps/m.cpp:1"
expect_refused core/testkit/t2.h core/kit.h "core/testkit/t2.h:1"
echo "layering check: ok"
