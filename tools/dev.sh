#!/usr/bin/env bash
# keel's one setup-and-build entry point.
#
#   tools/dev.sh setup   install the Debian packages the build needs (only the missing ones)
#   tools/dev.sh demo    setup, build the release preset, run the demo
#   tools/dev.sh test    setup, check formatting, build and run the whole test suite (dev, asan,
#                        tsan, clang and shared-library builds, and an aarch64 cross build under
#                        qemu-user), then clang-tidy and the naming check over the sources
#   tools/dev.sh bench   setup, build the benchmarks (release) and run them
#   tools/dev.sh curve   setup, build the benchmarks, run the queue throughput curve and
#                        draw it (bench/queue-curve.json, bench/queue-curve.png)
#
# Runs noninteractively; uses sudo only when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the build, the tests and the benchmarks rely on.
packages=(
  g++ clang cmake ninja-build pkg-config
  git                  # the FetchContent install test runs README's lines against a scratch repository
  libgcc-12-dev        # libbacktrace: file and line of a frame
  libdw-dev            # elfutils' libdw: reads the objects a trace's frames lie in (loaded at run time)
  libunwind8           # fast capture (loaded at run time, never linked)
  libfmt-dev           # text formatting
  libxenium-dev        # benchmark peer: xenium's queues and reclaimers
  libgtest-dev libgmock-dev libbenchmark-dev
  spin                 # model checker: the queue's ring model runs in the test suite
  python3              # tools/check-orders: the memory-order table against the code
  doxygen              # the API reference: the docs.Build test fails on an undocumented entity
  clang-format-14 clang-tidy-14 clang-tools-14   # format, lint and naming checks, pinned
                                                 # (tools/check-format, check-tidy, check-names)
  libconcurrentqueue-dev libboost-dev libtbb-dev   # benchmark peers
  g++-aarch64-linux-gnu qemu-user   # the aarch64 cross build, its tests run under qemu-user
                                    # (tools/cross-aarch64; the arm64 libraries it needs
                                    # are unpacked into its build directory, not installed)
)

# Only for drawing the benchmark curve (tools/dev.sh curve).
plot_packages=(python3-matplotlib)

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

cmd=${1:-}
case "$cmd" in
  setup) setup "${packages[@]}" ;;
  demo)
    setup "${packages[@]}"
    cmake --preset release >/dev/null
    cmake --build --preset release --target keel-demo
    ./build/release/keel-demo
    ;;
  test)
    setup "${packages[@]}"
    tools/check-format
    for preset in dev asan tsan clang shared; do
      cmake --workflow --preset "$preset"
    done
    tools/run-mutants  # the kept mutants' fast set, each must fail its tests (--all: every one)
    tools/cross-aarch64
    tools/check-tidy build/clang
    tools/check-names build/clang
    ;;
  bench)
    setup "${packages[@]}"
    cmake --preset bench >/dev/null
    cmake --build --preset bench
    shift
    for b in build/bench/bench/keel-bench-*; do "$b" "$@"; done
    ;;
  curve)
    setup "${packages[@]}" "${plot_packages[@]}"
    cmake --preset bench >/dev/null
    cmake --build --preset bench
    build/bench/bench/keel-bench-queue --benchmark_filter='^BM_Curve' \
      --benchmark_out=bench/queue-curve.json --benchmark_out_format=json
    tools/plot-queue-curve bench/queue-curve.json bench/queue-curve.png
    ;;
  *)
    echo "usage: tools/dev.sh setup|demo|test|bench|curve" >&2
    exit 2
    ;;
esac
