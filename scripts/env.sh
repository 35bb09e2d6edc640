# Shared settings of the build scripts (sourced, not run).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The compiler cache lives outside the checkout so fresh clones reuse it.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/brivon-util/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# Paths inside the checkout hash as relative ones, so clones in other folders share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# A miss compiles once: the compiler's own dependency file (Ninja asks for one) names the
# headers, where the preprocessor mode would run the preprocessor a second time for every
# unit, a sixth of a cold build's time.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
# One compile job per core, but no more than memory allows (the heaviest units
# take well over 1 GiB under the sanitizers). BRIVON_JOBS sets a lower count on a
# machine shared with other work.
jobs_for() { # jobs_for <MiB one compile job may take>: the job count for that much memory a job
  local n mem
  n="$(nproc)"
  mem=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / ($1 * 1024) ))
  if (( mem < 1 )); then mem=1; fi
  if (( mem < n )); then n=$mem; fi
  if [[ -n "${BRIVON_JOBS:-}" ]] && (( BRIVON_JOBS >= 1 && BRIVON_JOBS < n )); then n=$BRIVON_JOBS; fi
  echo "$n"
}
jobs="$(jobs_for 2560)"

# The tests of the default stage that run a call in a child record themselves here (test.sh
# names it in BRIVON_CHILD_WAITING_TESTS for that stage's tests alone); the stalled stage
# (scripts/stalled_stage.sh) runs exactly those.
child_waiting_list="$root/build/default/child-waiting-tests.list"

configure() { # configure <build-dir> [cmake args...]
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}
