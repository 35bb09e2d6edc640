#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed program from there, with the
# build tree out of its sight.
#    install.sh CMAKE BUILD_DIR
set -u
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() {
   echo "FAIL: $*"
   exit 1
}

"$cmake" --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

program="$prefix/bin/brivon-util"
[[ -x $program ]] || fail "no $program"
completion="$prefix/share/bash-completion/completions/brivon-util"
[[ -f $completion ]] || fail "no $completion"

# Run from elsewhere, so that nothing is found through the working directory.
cd /
version=$("$program" version client) || fail "the installed program did not run"
[[ $version == v* ]] || fail "unexpected version text '$version'"
answer=$("$program" --_autocomplete "") || fail "the installed program does not answer completion requests"
[[ $answer == *block-log* ]] || fail "unexpected completion answer '$answer'"

# The installed completion names the installed program.
source "$completion" || fail "cannot source $completion"
COMP_WORDS=("$program" "snap")
COMP_CWORD=1
_brivon_util
[[ ${COMPREPLY[*]} == snapshot ]] || fail "installed completion of 'snap' gave '${COMPREPLY[*]}'"

# Shared builds: the program must find its libraries under the prefix, not in the build tree.
if command -v ldd > /dev/null; then
   if ldd "$program" | grep -F -- "$build" > /dev/null; then
      fail "the installed program loads libraries from the build tree: $(ldd "$program" | grep -F -- "$build")"
   fi
   if ldd "$program" | grep -q "not found"; then
      fail "the installed program misses libraries: $(ldd "$program" | grep "not found")"
   fi
fi
echo "installed and ran from $prefix"
