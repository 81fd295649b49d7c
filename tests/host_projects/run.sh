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
# Each step's output goes to a log that is shown when the step fails.
quiet() {
  local log="$work/step.log"
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "host projects: failed: $*"
    exit 1
  fi
}

quiet cmake --install "$build" --prefix "$work/install"
for f in libengine_full.so libengine_slim.so liblogsink.so; do
  test -f "$work/install/lib/$f" || { echo "install: $f missing"; exit 1; }
done
test -f "$work/install/lib/cmake/kesto/kestoConfig.cmake"
test -f "$work/install/include/computation_graph/full/graph_evaluator.h"

quiet cmake -S "$here/installed" -B "$work/installed" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$work/install"
quiet cmake --build "$work/installed"
"$work/installed/host"

quiet cmake -S "$here/subproject" -B "$work/subproject" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_ENGINE_DIR="$engine"
quiet cmake --build "$work/subproject" --target host
"$work/subproject/host"
echo "host projects: both hosts ran"
