#!/usr/bin/env bash
# Installs the Debian packages that the build, tests and benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-all-dev libssl-dev libsecp256k1-dev libgmp-dev zlib1g-dev
  libcli11-dev rapidjson-dev libutfcpp-dev libxxhash-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography-vectors libcrypto++-utils
  wabt binaryen nodejs btrfs-progs xfsprogs zsh ksh bindfs fuse3
  llvm-14-dev clang-14
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
