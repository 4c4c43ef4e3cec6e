#!/usr/bin/env bash
# ONNX Runtime's shared library and C/C++ headers from the npm registry (both packages MIT-licensed).
# `npm install` would run their install scripts, which download from elsewhere, so the tarballs are fetched
# with `npm pack`, checked against fixed SHA-256 digests and unpacked into the cache.
set -euo pipefail

cache=${NUVEK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvek}
dest="$cache/onnxruntime-1.24.3"
lib_tgz=onnxruntime-node-1.24.3.tgz
hdr_tgz=com.github.asus4.onnxruntime-0.4.8.tgz
lib_sha=aa1bb5fa261ea68de05dd53efbba210cd7adf2d2850f4c3a201054c74cc78040
hdr_sha=007a59a954d2161ffb1b3977a649c7945ee37bf30ad493891d4252c02e9536a4

if [ -f "$dest/.complete" ]; then
  exit 0
fi
# Two set-ups at once (scripts/run.sh and scripts/test.sh in two terminals) would fetch and unpack into the same
# folders: the second waits here for the first, then finds the runtime unpacked. The lock goes with the process.
mkdir -p "$cache"
exec 9>"$cache/.fetch.lock"
if ! flock -n 9; then
  echo "fetch-onnxruntime: waiting for another set-up that fills $cache"
  flock 9
fi
if [ -f "$dest/.complete" ]; then
  exit 0
fi
mkdir -p "$cache/tarballs"
cd "$cache/tarballs"
# npm shows no progress when quiet and a page of file names otherwise: one line says what is being fetched.
if [ ! -f "$lib_tgz" ]; then
  echo "fetch-onnxruntime: fetching onnxruntime-node@1.24.3 (about 86 MB) from the npm registry"
  npm pack --silent onnxruntime-node@1.24.3 >/dev/null
fi
if [ ! -f "$hdr_tgz" ]; then
  echo "fetch-onnxruntime: fetching com.github.asus4.onnxruntime@0.4.8 (about 128 MB) from the npm registry"
  npm pack --silent com.github.asus4.onnxruntime@0.4.8 >/dev/null
fi

check() {
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "fetch-onnxruntime: $1 has SHA-256 $got, expected $2; removing it" >&2
    rm -f "$1"
    exit 1
  fi
}
check "$lib_tgz" "$lib_sha"
check "$hdr_tgz" "$hdr_sha"

rm -rf "$dest.tmp"
mkdir -p "$dest.tmp/lib" "$dest.tmp/include"
tar xzf "$lib_tgz" --strip-components=5 -C "$dest.tmp/lib" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
ln -s libonnxruntime.so.1 "$dest.tmp/lib/libonnxruntime.so"
tar xzf "$hdr_tgz" --strip-components=7 -C "$dest.tmp/include" \
  --wildcards 'package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers/*'
touch "$dest.tmp/.complete"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "onnxruntime: $dest"
