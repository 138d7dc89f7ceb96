# Sourced by the benchmark scripts (never run): puts the servers under test on the same
# cores and the load generator on others, so that a server and its reference get the same
# share of the machine and wrk never takes a core the faster server would have used.
#
#   . "$root/bench/pin/pin.sh"
#   pin_init "$work"                        # once, with a scratch folder of the script
#   "${PIN_SERVER[@]}" "$bin" ... &         # a server (ours or a reference), pinned
#   "${PIN_LOAD[@]}" wrk -t"$PIN_LOAD_THREADS" ...
#
# PIN_SERVER and PIN_LOAD are command prefixes (arrays, empty when not pinned) rather than
# functions, so that a server started with & is the process of $! and a kill reaches it.
# Settings (environment):
#   BENCH_SERVER_CPUS  the servers' cores, a taskset list (default 0-1: two cores)
#   BENCH_LOAD_CPUS    the load generator's cores (default: the four after the servers',
#                      fewer when the machine has fewer; all cores when none are left)
#   BENCH_PIN=0        no pinning at all (every process sees the whole machine)
# A pinned server also sees only its cores: the preloaded affinity_cores.so makes
# sysconf(_SC_NPROCESSORS_ONLN) and get_nprocs() count the affinity mask, so nginx's
# `worker_processes auto` starts one worker per pinned core, and our server one event
# loop per pinned core (ZARVO_LOOPS is set to that count as well).

pin_expand() {  # a taskset list ("0-1,4") as one core number per line
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

pin_init() {  # scratch-folder
  local dir=$1/pin
  PIN_ALL_CPUS=$(nproc --all)
  if [ "${BENCH_PIN:-1}" = 0 ]; then
    PIN_SERVER_CPUS="" PIN_LOAD_CPUS="" PIN_SERVER_COUNT=$(nproc) PIN_LOAD_THREADS=2
    PIN_SERVER=() PIN_LOAD=()
    echo "cores: not pinned (BENCH_PIN=0), $(nproc) cores shared by servers and load generator"
    return
  fi
  command -v taskset >/dev/null || { echo "taskset (util-linux) is needed to pin the benchmark" >&2; return 1; }
  mkdir -p "$dir"
  cc -O2 -shared -fPIC "$(dirname "${BASH_SOURCE[0]}")/affinity_cores.c" -o "$dir/affinity_cores.so" -ldl
  PIN_PRELOAD=$dir/affinity_cores.so
  PIN_SERVER_CPUS=${BENCH_SERVER_CPUS:-0-1}
  PIN_SERVER_COUNT=$(pin_expand "$PIN_SERVER_CPUS" | sort -un | wc -l)
  if [ -n "${BENCH_LOAD_CPUS:-}" ]; then
    PIN_LOAD_CPUS=$BENCH_LOAD_CPUS
  else
    local free
    free=$(seq 0 $((PIN_ALL_CPUS - 1)) | grep -vxF -f <(pin_expand "$PIN_SERVER_CPUS") | head -4 | paste -sd,)
    PIN_LOAD_CPUS=${free:-0-$((PIN_ALL_CPUS - 1))}
  fi
  PIN_LOAD_THREADS=$(pin_expand "$PIN_LOAD_CPUS" | sort -un | wc -l)
  local shared
  shared=$(grep -cxF -f <(pin_expand "$PIN_SERVER_CPUS") <(pin_expand "$PIN_LOAD_CPUS") || true)
  echo "cores: servers on $PIN_SERVER_CPUS ($PIN_SERVER_COUNT), load generator on $PIN_LOAD_CPUS" \
    "($PIN_LOAD_THREADS threads), machine $PIN_ALL_CPUS"
  [ "$shared" = 0 ] || echo "cores: the load generator shares $shared core(s) with the servers: compare ratios only"
  PIN_SERVER=(taskset -c "$PIN_SERVER_CPUS" env LD_PRELOAD="$PIN_PRELOAD")
  PIN_LOAD=(taskset -c "$PIN_LOAD_CPUS")
  export ZARVO_LOOPS=$PIN_SERVER_COUNT
}

pin_wrappers() {  # folder command...: for scripts that start their servers themselves,
  # a folder of same-named wrappers to put first on PATH: wrk (and other load tools named
  # with load:NAME) pinned as the load generator, every other command as a server.
  local dir=$1 name kind real
  shift
  mkdir -p "$dir"
  for name in "$@"; do
    kind=server
    if [[ $name == load:* ]]; then kind=load name=${name#load:}; fi
    real=$(PATH=$(printf '%s' "$PATH" | tr ':' '\n' | grep -vxF "$dir" | paste -sd:) command -v "$name") || continue
    if [ -z "${PIN_SERVER_CPUS:-}" ]; then
      printf '#!/bin/sh\nexec %q "$@"\n' "$real"
    elif [ "$kind" = load ]; then
      printf '#!/bin/sh\nexec taskset -c %q %q "$@"\n' "$PIN_LOAD_CPUS" "$real"
    else
      printf '#!/bin/sh\nexec taskset -c %q env LD_PRELOAD=%q %q "$@"\n' "$PIN_SERVER_CPUS" "$PIN_PRELOAD" "$real"
    fi >"$dir/$name"
    chmod +x "$dir/$name"
  done
}
