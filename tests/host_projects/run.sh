#!/usr/bin/env bash
# Builds and runs the two host projects against this checkout: one installs
# the engine's build into a folder and finds it there, the other adds the
# checkout with add_subdirectory.  run.sh <engine source> <engine build> <work folder>
set -euo pipefail
engine="$1"
build="$2"
work="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$work/install" >/dev/null
for f in libengine_full.so libengine_slim.so liblogsink.so; do
  test -f "$work/install/lib/$f" || { echo "install: $f missing"; exit 1; }
done
test -f "$work/install/lib/cmake/kesto/kestoConfig.cmake"
test -f "$work/install/include/computation_graph/full/graph_evaluator.h"

cmake -S "$here/installed" -B "$work/installed" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$work/install" >/dev/null
cmake --build "$work/installed" >/dev/null
"$work/installed/host"

cmake -S "$here/subproject" -B "$work/subproject" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_ENGINE_DIR="$engine" >/dev/null
cmake --build "$work/subproject" --target host >/dev/null
"$work/subproject/host"
echo "host projects: both hosts ran"
