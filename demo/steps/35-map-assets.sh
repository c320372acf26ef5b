#!/usr/bin/env bash
# The base map's label glyphs and place markers, so the demo map shows city
# names: basemap-assets (ours) renders them from Debian's Noto Sans fonts
# (fonts-noto-core) under the names the Protomaps style asks for, into
# maps/assets/basemaps-assets-main, where the map page looks for them.
# They are made once per build folder and linked into each kit.
# Usage: 35-map-assets.sh BUILD DEST
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
dest=${2:?kit root}
tool="$build/basemap-assets"
noto=/usr/share/fonts/truetype/noto
cache="$build/demo-map-assets"

if [ ! -x "$tool" ]; then
  echo "$tool not built: the demo map has no labels" >&2
  exit 0
fi
# The style's three faces; Noto Sans has no Medium in Debian, Bold stands in.
fonts=("Noto Sans Regular=$noto/NotoSans-Regular.ttf" "Noto Sans Medium=$noto/NotoSans-Bold.ttf"
       "Noto Sans Italic=$noto/NotoSans-Italic.ttf")
for f in "${fonts[@]}"; do
  if [ ! -f "${f#*=}" ]; then
    echo "${f#*=} is missing (fonts-noto-core, make deps): the demo map has no labels" >&2
    exit 0
  fi
done

# Kits made at the same time (tests run in parallel) share the cache: one
# makes it, the others wait for it.
exec 9>"$cache.lock"
flock 9
if [ ! -f "$cache/done" ] || [ "$tool" -nt "$cache/done" ]; then
  rm -rf "$cache.tmp"
  mkdir -p "$cache.tmp"
  # One process per face: each takes some seconds.
  pids=()
  for f in "${fonts[@]}"; do
    "$tool" --out "$cache.tmp" --font "$f" & pids+=($!)
  done
  "$tool" --out "$cache.tmp" --sprites
  for p in "${pids[@]}"; do wait "$p"; done
  touch "$cache.tmp/done"
  rm -rf "$cache"
  mv "$cache.tmp" "$cache"
fi
flock -u 9

target="$dest/maps/assets/basemaps-assets-main"
if [ ! -f "$target/done" ] || [ "$cache/done" -nt "$target/done" ]; then
  mkdir -p "$dest/maps/assets"
  rm -rf "$target.tmp"
  cp -al "$cache" "$target.tmp" 2>/dev/null || cp -R "$cache" "$target.tmp"
  rm -rf "$target"
  mv "$target.tmp" "$target"
fi
