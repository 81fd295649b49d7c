#!/usr/bin/env bash
# Builds and runs the host projects against this checkout: hosts that find
# the engine's build installed into a folder (with and without the
# machine-learning packages), and one that adds the checkout with
# add_subdirectory.  run.sh <engine source> <engine build> <work folder>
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

# Without the machine-learning packages: a host of libengine_full fails at
# configure time naming the missing package; a host of libengine_slim alone
# configures, builds and evaluates through the installed worker.
for package in Torch OpenCV; do
  log="$work/hidden-$package.log"
  if cmake -S "$here/installed" -B "$work/hidden-$package" -G Ninja -DCMAKE_PREFIX_PATH="$work/install" \
      -DCMAKE_DISABLE_FIND_PACKAGE_$package=ON >"$log" 2>&1; then
    cat "$log"
    echo "host projects: a host of libengine_full configured without $package"
    exit 1
  fi
  if ! tr -s ' \n' ' ' <"$log" | grep -q "libengine_full needs the package $package, which was not found"; then
    cat "$log"
    echo "host projects: the configure failure without $package does not name it"
    exit 1
  fi
done
quiet cmake -S "$here/installed" -B "$work/installed-slim" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$work/install" -DKESTO_HOST=slim \
  -DCMAKE_DISABLE_FIND_PACKAGE_Torch=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenCV=ON
quiet cmake --build "$work/installed-slim"
"$work/installed-slim/host" remote

# Only what the slim host needs is built here: the installed host above has
# run libengine_full already.
quiet cmake -S "$here/subproject" -B "$work/subproject" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_ENGINE_DIR="$engine"
quiet cmake --build "$work/subproject" --target host_slim
"$work/subproject/host_slim"
echo "host projects: all hosts ran"
