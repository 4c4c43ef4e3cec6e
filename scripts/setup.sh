#!/usr/bin/env bash
# Installs everything Nuvek needs to build and test on Debian 12: Debian packages (skipped when present) and
# ONNX Runtime, which has no Debian package and is taken from two npm tarballs (cached, SHA-256 checked), and the
# front-end's npm packages as locked.
# Safe to run again: each step checks before it acts.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  # the one formatter version the style check uses (scripts/check-format.sh)
  clang-format-14
  # Clang 16's libraries, which the check of the coroutine rule reads the code with (scripts/check-coawait.sh)
  libclang-16-dev libclang-cpp16-dev llvm-16-dev
  # libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libpcre2-dev libicu-dev
  libhowardhinnant-date-dev libspdlog-dev libfmt-dev portaudio19-dev libasound2-dev libsndfile1-dev libsoxr-dev libzip-dev
  libsodium-dev libbrotli-dev libsqlite3-dev libsecret-1-dev
  # the X11 desktop's clipboard, key synthesis and raw-key hotkey source; the desktop shell's windows, web views
  # and tray
  libx11-dev libxtst-dev libxi-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-onnx python3-numpy espeak-ng sox brotli minisign
  pulseaudio pulseaudio-utils libasound2-plugins gnome-keyring libsecret-tools dbus dbus-x11 xdg-utils
  xvfb xclip x11-xkb-utils x11-utils
  # the desktop tests' window manager and the terminals the paste is tried in (xterm, and Sakura for VTE); a
  # desktop's clipboard manager (xfsettingsd) that takes the clipboard's text at quit
  openbox xterm sakura xfce4-settings
  # a clipboard manager that can keep PRIMARY and CLIPBOARD in step (xfce4-clipman, whose sync setting the terminal
  # paste's tests turn on), and a system tray for it to sit in: without one it ends after a minute
  xfce4-clipman trayer
  # the browser tests: Debian's Chromium driven by playwright-core, and a font with Cyrillic
  chromium fonts-dejavu-core
)
# The fuzz targets' long runs (scripts/fuzz.sh, which passes --fuzz) need clang with libFuzzer and the sanitizers'
# runtimes; the tests replay the fuzz corpora with g++ and need neither, so a plain set-up leaves them out.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
# npm fetches ONNX Runtime and, later, the front-end's packages; a machine that already has Node.js from
# elsewhere keeps it (Debian's npm would conflict with it).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another package manager at work (a second set-up, an automatic upgrade) holds its locks: the installation
  # waits up to ten minutes for them, and the update, which that setting does not cover, tries again.
  lock_wait=(-o DPkg::Lock::Timeout=600)
  apt_log=$(mktemp)
  for attempt in $(seq 120); do
    if $sudo apt-get "${lock_wait[@]}" update -q 2>"$apt_log"; then break; fi
    if [ "$attempt" -eq 120 ] || ! grep -q 'Could not get lock' "$apt_log"; then
      cat "$apt_log" >&2
      rm -f "$apt_log"
      exit 1
    fi
    [ "$attempt" -gt 1 ] || echo "setup: waiting for the package manager's lock"
    sleep 5
  done
  cat "$apt_log" >&2
  rm -f "$apt_log"
  $sudo apt-get "${lock_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

"$root/scripts/fetch-onnxruntime.sh"
"$root/scripts/fetch-vad-model.sh"

# The front-end's tools, exactly as locked (TypeScript checks the generated bindings). Skipped while what is
# installed is what the lock file names.
ui_current() { cmp -s "$root/ui/package-lock.json" "$root/ui/node_modules/.nuvek-installed-lock" 2>/dev/null; }
if ! ui_current; then
  # npm ci empties node_modules first: a second set-up of this clone waits on a lock of the ui folder itself,
  # then finds the packages installed.
  exec 8<"$root/ui"
  if ! flock -n 8; then
    echo "setup: waiting for another set-up that installs the front-end's packages"
    flock 8
  fi
  if ! ui_current; then
    echo "setup: installing the front-end's packages (npm ci in ui/)"
    (cd "$root/ui" && npm ci --no-audit --no-fund --ignore-scripts)
    cp "$root/ui/package-lock.json" "$root/ui/node_modules/.nuvek-installed-lock"
  fi
  exec 8<&-
fi
