#!/usr/bin/env bash
# The bash completion script against the built program: the completions bash would offer
# for a table of partial command lines, split into words as bash splits them.
#    bash_completion.sh PROGRAM COMPLETION_SCRIPT
set -u
program=$(realpath "$1")
script=$(realpath "$2")
source "$script" || { echo "cannot source $script"; exit 1; }
complete -p brivon-util > /dev/null || { echo "no completion registered for brivon-util"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch snap-1.bin snap-2.bin other.txt

failures=0
# check "EXPECTED (one per line, sorted)" WORD...   (the last word is the one being completed)
check() {
   local expected=$1
   shift
   COMP_WORDS=("$program" "$@")
   COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
   COMPREPLY=()
   _brivon_util
   local got
   got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort)
   expected=$(printf '%s\n' "$expected" | sed '/^$/d' | sort)
   if [[ $got != "$expected" ]]; then
      echo "FAIL: completing [$*]"
      echo "  expected: $(echo $expected)"
      echo "  got:      $(echo $got)"
      failures=$((failures + 1))
   fi
}

nl=$'\n'
check "--help${nl}--help-all${nl}version${nl}block-log${nl}bls${nl}snapshot${nl}chain-state" ""
check "block-log${nl}bls" "bl"
check "version" "ver"
check "client" version "c"
check "print-log" block-log "pr"
check "--blocks-dir" block-log "--bl"
check "--no-pretty-print" block-log print-log "--no"
# The value of an option written after "=": bash makes "=" a word of its own.
check "block_log${nl}both${nl}fork_db" block-log print-log --print-from "="
check "both" block-log print-log --print-from "=" "bo"
# ... or not, when "=" is no word break.
check "--print-from=fork_db" block-log print-log "--print-from=f"
# An empty answer leaves the choice to file names.
check "snap-1.bin${nl}snap-2.bin" snapshot info "sn"
check "" snapshot info "zz"
check "" nothing-like-a-command "x"

if (( failures > 0 )); then
   echo "$failures completion case(s) failed"
   exit 1
fi
echo "all completion cases passed"
