#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the example host.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTO_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
if [ -x "$build/bin/example_host" ]; then
  echo "== in process: example_host on libengine_full =="
  "$build/bin/example_host" "$@"
  if [ -x "$build/bin/example_host_remote" ]; then
    echo "== through the worker: example_host_remote on libengine_slim, evaluated by graph_worker =="
    "$build/bin/example_host_remote"
  fi
else
  echo "example: the deliverables are built in $build/bin; the example host arrives with in-process evaluation."
  ls "$build/bin"
fi
