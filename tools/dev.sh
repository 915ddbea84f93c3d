#!/usr/bin/env bash
# keel's one setup-and-build entry point.
#
#   tools/dev.sh setup   install the Debian packages the build needs (only the missing ones)
#   tools/dev.sh demo    setup, build the release preset, run the demo
#   tools/dev.sh test    setup, build and run the whole test suite (dev, asan and tsan builds)
#   tools/dev.sh bench   setup, build the benchmarks (release) and run them
#
# Runs noninteractively; uses sudo only when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the build, the tests and the benchmarks rely on.
packages=(
  g++ cmake ninja-build pkg-config
  libgcc-12-dev        # libbacktrace: file and line of a frame
  libunwind8           # fast capture (loaded at run time, never linked)
  libfmt-dev           # text formatting
  libxenium-dev        # benchmark peer: xenium's queues and reclaimers
  libgtest-dev libgmock-dev libbenchmark-dev
  spin                 # model checker: the queue's ring model runs in the test suite
  libconcurrentqueue-dev libboost-dev libtbb-dev   # benchmark peers
)

setup() {
  local missing=()
  for p in "${packages[@]}"; do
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
  setup) setup ;;
  demo)
    setup
    cmake --preset release >/dev/null
    cmake --build --preset release --target keel-demo
    ./build/release/keel-demo
    ;;
  test)
    setup
    for preset in dev asan tsan; do
      cmake --workflow --preset "$preset"
    done
    ;;
  bench)
    setup
    cmake --preset bench >/dev/null
    cmake --build --preset bench
    shift
    for b in build/bench/bench/keel-bench-*; do "$b" "$@"; done
    ;;
  *)
    echo "usage: tools/dev.sh setup|demo|test|bench" >&2
    exit 2
    ;;
esac
