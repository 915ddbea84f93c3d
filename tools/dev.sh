#!/usr/bin/env bash
# keel's one setup-and-build entry point.
#
#   tools/dev.sh setup   install every Debian package the commands below need (only the
#                        missing ones)
#   tools/dev.sh demo    install what the demo needs, build it (the release preset's
#                        settings, without the tests, in build/demo) and run it
#   tools/dev.sh test    install what the tests need, check formatting, build and run the
#                        whole test suite (dev, asan, tsan, clang and shared-library builds,
#                        and an aarch64 cross build under qemu-user), then clang-tidy and the
#                        naming check over the sources; prints each stage's wall time, and a
#                        table of them at the end
#   tools/dev.sh bench   install what the benchmarks need, build them (release) and run them
#   tools/dev.sh curve   install what the curve needs, build the benchmarks, run the queue
#                        throughput curve and draw it (bench/queue-curve.json,
#                        bench/queue-curve.png)
#
# Runs noninteractively; uses sudo only when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each command installs: the demo only what building and running it
# needs; the tests, the benchmarks and the curve add their own.
demo_packages=(
  g++ cmake ninja-build
  libgcc-12-dev        # libbacktrace: file and line of a frame
  libdw-dev            # elfutils' libdw: reads the objects a trace's frames lie in (its
                       # DWARF constants at build time, the library loaded at run time)
  libunwind8           # fast capture (loaded at run time, never linked)
  libfmt-dev           # text formatting
)
test_packages=(
  "${demo_packages[@]}"
  clang pkg-config     # the clang workflow; the install tests' pkg-config consumer
  git                  # the FetchContent install test runs README's lines against a scratch repository
  libgtest-dev libgmock-dev
  spin                 # model checker: the queue's ring model runs in the test suite
  python3              # tools/check-orders, tools/check-abi
  abigail-tools        # tools/check-abi: the shared library's ABI against abi/ (abidw, abidiff)
  doxygen              # the API reference: the docs.Build test fails on an undocumented entity
  clang-format-14 clang-tidy-14 clang-tools-14   # format, lint and naming checks, pinned
                                                 # (tools/check-format, check-tidy, check-names)
  g++-aarch64-linux-gnu qemu-user   # the aarch64 cross build, its tests run under qemu-user
                                    # (tools/cross-aarch64; the arm64 libraries it needs
                                    # are unpacked into its build directory, not installed)
)
bench_packages=(
  "${demo_packages[@]}"
  libbenchmark-dev
  libxenium-dev        # benchmark peer: xenium's queues and reclaimers
  libconcurrentqueue-dev libboost-dev libtbb-dev   # benchmark peers
)
# Only for drawing the benchmark curve (tools/dev.sh curve).
curve_packages=("${bench_packages[@]}" python3 python3-matplotlib)

setup() {
  local missing=()
  for p in "$@"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# stage <name> <command>...: runs one stage of the test run and prints its
# wall time; summary (on exit) prints them all, and which stage failed.
stage_names=()
stage_times=()
current_stage=
stage_start=0
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { printf '%d.%01d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
stage() {
  current_stage=$1
  shift
  echo "==> $current_stage"
  stage_start=$(now_ms)
  "$@"
  stage_names+=("$current_stage")
  stage_times+=($(($(now_ms) - stage_start)))
  echo "==> $current_stage: $(seconds "${stage_times[-1]}") s"
  current_stage=
}
# background <name> <command>...: starts a stage beside the next ones, its
# output to build/<name>.log; join_background prints that log and the stage's wall time
# once it has ended (and fails as the stage did).
bg_name=
bg_pid=
bg_start=0
background() {
  bg_name=$1
  shift
  mkdir -p build
  echo "==> $bg_name (beside the next stages; output in build/$bg_name.log)"
  bg_start=$(now_ms)
  # A session of its own, so that a failure elsewhere can stop all of it.
  setsid "$@" >"build/$bg_name.log" 2>&1 &
  bg_pid=$!
}
join_background() {
  local rc=0
  wait "$bg_pid" || rc=$?
  bg_pid=
  echo "==> $bg_name: its output"
  cat "build/$bg_name.log"
  if [ "$rc" -ne 0 ]; then
    current_stage=$bg_name stage_start=$bg_start
    return "$rc"
  fi
  stage_names+=("$bg_name")
  stage_times+=($(($(now_ms) - bg_start)))
  echo "==> $bg_name: $(seconds "${stage_times[-1]}") s"
}
stop_background() {
  [ -z "$bg_pid" ] || kill -- "-$bg_pid" 2>/dev/null || true
}
run_start=$(now_ms)
summary() {
  local i
  stop_background
  echo
  printf '%-20s %10s\n' stage "wall (s)"
  for i in "${!stage_names[@]}"; do
    printf '%-20s %10s\n' "${stage_names[i]}" "$(seconds "${stage_times[i]}")"
  done
  if [ -n "$current_stage" ]; then
    printf '%-20s %10s  FAILED\n' "$current_stage" "$(seconds $(($(now_ms) - stage_start)))"
  fi
  # Wall time from the start: stages that ran side by side count once.
  printf '%-20s %10s\n' total "$(seconds $(($(now_ms) - run_start)))"
}

cmd=${1:-}
case "$cmd" in
  setup) setup "${test_packages[@]}" "${bench_packages[@]}" "${curve_packages[@]}" ;;
  demo)
    setup "${demo_packages[@]}"
    # The release preset's settings in a directory of its own: the demo alone,
    # without the tests (and so without GoogleTest).
    cmake --preset release -B build/demo -DKEEL_BUILD_TESTS=OFF >/dev/null
    cmake --build build/demo --target keel-demo
    ./build/demo/keel-demo
    ;;
  test)
    trap summary EXIT
    stage setup setup "${test_packages[@]}"
    stage format tools/check-format
    for preset in dev asan tsan clang shared; do
      stage "workflow $preset" cmake --workflow --preset "$preset"
    done
    stage aarch64 tools/cross-aarch64
    # The kept mutants' fast set, each must fail its tests (--all: every
    # one). One mutant at a time is built, then its tests run, mostly on one
    # core: clang-tidy and the naming check use the other one meanwhile.
    background mutants tools/run-mutants
    stage tidy tools/check-tidy build/clang
    stage names tools/check-names build/clang
    join_background
    ;;
  bench)
    setup "${bench_packages[@]}"
    cmake --preset bench >/dev/null
    cmake --build --preset bench
    shift
    for b in build/bench/bench/keel-bench-*; do "$b" "$@"; done
    ;;
  curve)
    setup "${curve_packages[@]}"
    bench/curve.sh  # the JSON and plot in bench/, the tables on stdout
    ;;
  *)
    echo "usage: tools/dev.sh setup|demo|test|bench|curve" >&2
    exit 2
    ;;
esac
