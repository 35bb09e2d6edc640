#!/usr/bin/env bash
# Installs the dependencies, builds the release tree and runs the program.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$root/scripts/install-deps.sh"
configure "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBRIVON_BUILD_TESTS=OFF
cmake --build "$root/build/release" --target brivon-util -j "$jobs"
"$root/build/release/programs/brivon-util/brivon-util" "$@"
