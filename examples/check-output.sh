#!/bin/sh
# check-output.sh PROGRAM EXPECTED SOURCE_DIR [ARGS...]
# Runs an example and compares what it prints (standard output and error, in
# the order written) with the output the docs show, after masking what
# differs from build to build:
#   - the source directory is cut from file names (keel/..., examples/...);
#   - the line of a frame in keel's own sources becomes (N): it moves with
#     every change of the library and with the optimization level;
#   - a frame outside keel and the examples (the C library's start code, the
#     program file itself) becomes "\tat ...", one line for a run of them;
#   - hexadecimal addresses become 0x?; GoogleTest's times become (N ms), and
#     the path of its gtest_main.cc is cut.
# With MASK_ONLY=1 it prints the masked output instead, to refresh EXPECTED.
set -u
program=$1 expected=$2 srcdir=$3
shift 3
actual=$("$program" "$@" 2>&1)
status=$?
masked=$(printf '%s\n' "$actual" | awk -v src="$srcdir/" '
  {
    while ((i = index($0, src)) > 0) $0 = substr($0, 1, i - 1) substr($0, i + length(src))
    gsub(/0x[0-9a-fA-F]+/, "0x?")
    gsub(/\([0-9]+ ms( total)?\)/, "(N ms)")
    sub(/^Running main\(\) from .*gtest_main\.cc$/, "Running main() from gtest_main.cc")
    if ($0 ~ /^\tat keel\//) sub(/\([0-9]+\)$/, "(N)")
    else if ($0 ~ /^\tat / && $0 !~ /^\tat examples\//) {
      if (outside) next
      $0 = "\tat ..."
      outside = 1
      print
      next
    }
    outside = 0
    print
  }')
if [ "${MASK_ONLY:-0}" = 1 ]; then
  printf '%s\n' "$masked"
  exit "$status"
fi
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$actual"
  echo "check-output: $program exited with status $status" >&2
  exit 1
fi
if ! printf '%s\n' "$masked" | diff -u "$expected" -; then
  echo "check-output: the output above drifted from $expected (the docs show that file)" >&2
  exit 1
fi
