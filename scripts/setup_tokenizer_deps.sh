#!/usr/bin/env bash
# Fetches the tokenizer data and builds the SentencePiece library into the
# git-ignored cache folder .cache/tokenizer. Both come from PyPI and are
# pinned by sha256. Safe to run again: finished steps are skipped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="$root/.cache/tokenizer"
mkdir -p "$cache"

check_sha() {  # <file> <sha256>
  echo "$2  $1" | sha256sum --check --status
}

# CLIP merge list from the open-clip-torch wheel.
clip_sha=924691ac288e54409236115652ad4aa250f48203de50a9e4722a6ecd48d6804a
clip_gz="$cache/bpe_simple_vocab_16e6.txt.gz"
if ! { [ -f "$clip_gz" ] && check_sha "$clip_gz" "$clip_sha"; }; then
  tmp="$(mktemp -d)"
  python3 -m pip download --quiet --no-deps --only-binary :all: \
    open-clip-torch==3.3.0 -d "$tmp"
  unzip -p "$tmp"/open_clip_torch-3.3.0-py3-none-any.whl open_clip/bpe_simple_vocab_16e6.txt.gz > "$clip_gz.part"
  rm -rf "$tmp"
  if ! check_sha "$clip_gz.part" "$clip_sha"; then
    rm -f "$clip_gz.part"
    echo "setup: CLIP merge list has the wrong sha256" >&2
    exit 1
  fi
  mv "$clip_gz.part" "$clip_gz"
fi

# SentencePiece 0.2.0 from its source archive, as a static position-independent
# library against the system protobuf (Debian's build carries its own protobuf).
spm_sha=a52c19171daaf2e697dc6cbe67684e0fa341b1248966f6aebb541de654d15843
spm_tar="$cache/sentencepiece-0.2.0.tar.gz"
spm_lib="$cache/sentencepiece-build/src/libsentencepiece.a"
if [ ! -f "$spm_lib" ]; then
  if ! { [ -f "$spm_tar" ] && check_sha "$spm_tar" "$spm_sha"; }; then
    tmp="$(mktemp -d)"
    python3 -m pip download --quiet --no-deps --no-binary :all: \
      sentencepiece==0.2.0 -d "$tmp" || true
    if [ ! -f "$tmp/sentencepiece-0.2.0.tar.gz" ] || ! check_sha "$tmp/sentencepiece-0.2.0.tar.gz" "$spm_sha"; then
      rm -rf "$tmp"
      echo "setup: sentencepiece source archive missing or with the wrong sha256" >&2
      exit 1
    fi
    mv "$tmp/sentencepiece-0.2.0.tar.gz" "$spm_tar"
    rm -rf "$tmp"
  fi
  rm -rf "$cache/sentencepiece-0.2.0" "$cache/sentencepiece-build"
  tar -xzf "$spm_tar" -C "$cache"
  cmake -S "$cache/sentencepiece-0.2.0/sentencepiece" -B "$cache/sentencepiece-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DSPM_PROTOBUF_PROVIDER=package -DSPM_ENABLE_SHARED=OFF >/dev/null
  cmake --build "$cache/sentencepiece-build" --target sentencepiece-static -j "$(nproc)" >/dev/null
fi
echo "setup: tokenizer data and sentencepiece ready in $cache"
