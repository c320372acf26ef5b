#!/usr/bin/env bash
# The demo kit's library: two ZIM books built with zimwriterfs from the sample
# pages in demo/library-src/, rebuilt only when missing or older than their
# sources. Usage: 20-library.sh BUILD DEST
set -euo pipefail
dest=${2:?kit root}
src="$(cd "$(dirname "$0")/.." && pwd)/library-src"

if ! command -v zimwriterfs >/dev/null; then
  echo "zimwriterfs not found (Debian package zim-tools): the demo kit has no library books" >&2
  exit 0
fi
mkdir -p "$dest/library"

# book NAME LANGUAGE TITLE DESCRIPTION
book() {
  local name=$1 lang=$2 title=$3 description=$4
  local out="$dest/library/$name.zim"
  if [ -s "$out" ] && [ -z "$(find "$src/$name" -newer "$out" -print -quit)" ]; then
    return
  fi
  local work
  work=$(mktemp -d)
  zimwriterfs --welcome index.html --illustration illustration.png --language "$lang" \
    --title "$title" --description "$description" --creator "stashd demo" \
    --publisher "stashd demo" --name "$name" "$src/$name" "$work/$name.zim" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    rm -rf "$work"
    echo "building $name.zim failed" >&2
    return 1
  }
  # The library watcher restarts kiwix-serve on library/*.zim: the book
  # appears there whole, by a rename, never half copied.
  cp "$work/$name.zim" "$dest/library/.$name.zim.tmp"
  mv -f "$dest/library/.$name.zim.tmp" "$out"
  rm -rf "$work"
  echo "built library/$name.zim" >&2
}

book field-guide-en eng "Field guide (English)" "Short field-guide articles: water, fire, shelter, first aid, navigation"
book guide-fr fra "Guide de terrain (français)" "Courts articles de terrain en français"
