#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the example host.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTO_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
if [ -x "$build/bin/example_host" ]; then
  "$build/bin/example_host" "$@"
else
  echo "example: the deliverables are built in $build/bin; the example host arrives with in-process evaluation."
  ls "$build/bin"
fi
