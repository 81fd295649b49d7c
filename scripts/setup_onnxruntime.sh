#!/usr/bin/env bash
# Fetches ONNX Runtime into the git-ignored cache folder .cache/onnxruntime:
# the C/C++ headers from Debian 13's libonnxruntime-dev package (1.21.0) and
# the 1.22.0 shared library from the PyPI wheel onnxruntime==1.22.0. Both
# downloads are pinned by sha256. The headers' package comes through a
# temporary sources list in a private folder, so the machine's apt setup is
# left alone and nothing is installed from it. Safe to run again: finished
# steps are skipped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="$root/.cache/onnxruntime"
mkdir -p "$cache"

check_sha() {  # <file> <sha256>
  echo "$2  $1" | sha256sum --check --status
}

deb_name=libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb
deb_sha=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
wheel_name=onnxruntime-1.22.0-cp311-cp311-manylinux_2_27_x86_64.manylinux_2_28_x86_64.whl
wheel_sha=b978aa63a9a22095479c38371a9b359d4c15173cbb164eaad5f2cd27d666aa65
lib_sha=7520bc1b4f649ee8fa956442a66ded303e8fd3b465b0159b7e893bdc87df4e38

# Headers.
if [ ! -f "$cache/include/onnxruntime_cxx_api.h" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/deb"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    > "$tmp/sources.list"
  apt_opts=(-o "Dir::Etc::sourcelist=$tmp/sources.list" -o "Dir::Etc::sourceparts=-"
            -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache" -o Debug::NoLocking=1
            -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update -qq
  (cd "$tmp/deb" && apt-get "${apt_opts[@]}" download libonnxruntime-dev=1.21.0+dfsg-1 >/dev/null)
  if [ ! -f "$tmp/deb/$deb_name" ] || ! check_sha "$tmp/deb/$deb_name" "$deb_sha"; then
    echo "setup: $deb_name missing or with the wrong sha256" >&2
    exit 1
  fi
  dpkg-deb -x "$tmp/deb/$deb_name" "$tmp/x"
  rm -rf "$cache/include"
  cp -r "$tmp/x/usr/include/onnxruntime" "$cache/include"
  rm -rf "$tmp"
  trap - EXIT
fi

# Shared library.
lib="$cache/lib/libonnxruntime.so.1"
if ! { [ -f "$lib" ] && check_sha "$lib" "$lib_sha"; }; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  python3 -m pip download --quiet --no-deps --only-binary :all: \
    --python-version 3.11 --platform manylinux_2_27_x86_64 onnxruntime==1.22.0 -d "$tmp"
  if [ ! -f "$tmp/$wheel_name" ] || ! check_sha "$tmp/$wheel_name" "$wheel_sha"; then
    echo "setup: $wheel_name missing or with the wrong sha256" >&2
    exit 1
  fi
  mkdir -p "$cache/lib"
  unzip -p "$tmp/$wheel_name" onnxruntime/capi/libonnxruntime.so.1.22.0 > "$lib.part"
  if ! check_sha "$lib.part" "$lib_sha"; then
    rm -f "$lib.part"
    echo "setup: libonnxruntime.so.1.22.0 has the wrong sha256" >&2
    exit 1
  fi
  mv "$lib.part" "$lib"
  ln -sf libonnxruntime.so.1 "$cache/lib/libonnxruntime.so"
  rm -rf "$tmp"
  trap - EXIT
fi
echo "setup: ONNX Runtime 1.22.0 ready in $cache"
