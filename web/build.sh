#!/usr/bin/env bash
# Builds the web page: web/build.sh [OUTDIR] (default build/web) writes OUTDIR/cassabel.html, one
# file holding the page, its script and the engine in WebAssembly, to open from disk or serve
# from any static web server; and OUTDIR/cassabel-engine.js, the same engine alone for the
# tests under Node.
#
# Needs Debian's emscripten and the npm modules of web/package-lock.json (npm ci in web/):
# zlib's C sources come from there, so nothing is fetched while building.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/web}
mkdir -p "$out"
out=$(cd "$out" && pwd)
objects=$out/objects
mkdir -p "$objects"
# emscripten's optimiser is JavaScript that needs Debian's node modules (acorn).
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
zlib=$here/node_modules/zlib-sync/deps/zlib
if [ ! -f "$zlib/inflate.c" ]; then
  echo "web/build.sh: zlib's sources are missing: run npm ci in web/ first" >&2
  exit 1
fi
jobs=${JOBS:-$(nproc)}

# The engine's sources: the tape, signal and deck layers and the temporary files they use (named
# files in the module's memory).
engine_sources=(
  "$root"/tape/*.cpp
  "$root"/signal/*.cpp
  "$root"/deck/*.cpp
  "$root"/platform/temp_file_web.cpp
  "$here"/engine.cpp
)
zlib_sources=(adler32 crc32 deflate inffast inflate inftrees trees zutil gzclose gzlib gzread gzwrite)

# zlib's offsets are off_t (64 bits) in zlib and in the engine alike.
flags=(-O2 -DNDEBUG -DHAVE_UNISTD_H -DHAVE_STDARG_H)
# The object of a source in the objects folder.
object_of() { echo "$objects/$(echo "${1#"$root"/}" | tr '/' '_').o"; }
# Compiles one source into the objects folder when it is newer than its object.
compile() {
  local source=$1 object
  object=$(object_of "$source")
  if [ ! -f "$object" ] || [ "$source" -nt "$object" ]; then
    case $source in
      *.c) emcc "${flags[@]}" -I"$zlib" -c "$source" -o "$object" || return 1 ;;
      *) em++ "${flags[@]}" -std=c++17 -Wall -Wextra -Werror -I"$root" -I"$zlib" -c "$source" -o "$object" || return 1 ;;
    esac
  fi
}
export -f compile object_of
export objects root zlib
export flags_text="${flags[*]}"

sources=("${engine_sources[@]}")
for name in "${zlib_sources[@]}"; do sources+=("$zlib/$name.c"); done
# Headers change objects too: any header newer than the objects rebuilds them all.
newest_header=$(find "$root"/tape "$root"/signal "$root"/deck "$root"/platform -name '*.h' -newer "$out/.built" 2>/dev/null | head -1 || true)
if [ ! -f "$out/.built" ] || [ -n "$newest_header" ]; then rm -f "$objects"/*.o; fi

printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} bash -c 'flags=($flags_text); compile "$1"' _ {}
# Linked in the sources' order, whatever order they were compiled in: the same sources give
# the same page.
object_files=()
for source in "${sources[@]}"; do object_files+=("$(object_of "$source")"); done

exported='["_cb_load","_cb_start","_cb_render","_cb_position","_cb_set_filter","_cb_stop","_cb_close","_cb_sample_rate","_malloc","_free"]'
link=(
  -O2 -sWASM=1 -sSINGLE_FILE=1 -sMODULARIZE=1 -sEXPORT_NAME=createCassabelEngine
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=16MB -sTOTAL_STACK=1MB
  -sEXPORTED_FUNCTIONS="$exported" -sEXPORTED_RUNTIME_METHODS='["ccall","cwrap","FS","UTF8ToString","HEAP16"]'
  -sENVIRONMENT=web,node -sFILESYSTEM=1 -sEXIT_RUNTIME=0
)
em++ "${object_files[@]}" "${link[@]}" -o "$out/cassabel-engine.js"
touch "$out/.built"

# The page: its HTML with the style, the zip reader, the engine and the page's scripts inside.
node "$here/inline.js" "$here" "$out/cassabel-engine.js" "$out/cassabel.html"
size=$(stat -c %s "$out/cassabel.html")
limit=$((4 * 1024 * 1024))
if [ "$size" -ge "$limit" ]; then
  echo "web/build.sh: cassabel.html is $size bytes, over 4 MiB" >&2
  exit 1
fi
echo "web/build.sh: $out/cassabel.html ($size bytes)"
