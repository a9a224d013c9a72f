#!/usr/bin/env bash
# scripts/build.sh as the scripts use it, on a small project of this test's own: the build's progress
# goes to the tree's build.log and not to the terminal, the log's path and the number of jobs are
# said (CMAKE_BUILD_PARALLEL_LEVEL, else the number of processors), and a failing build exits non-zero
# with the end of the log, the compiler's complaint in it, on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
work=$(mktemp -d /tmp/kelvanor-build-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(buildtest CXX)
add_executable(good good.cpp)
add_executable(bad bad.cpp)
CMAKE
echo 'int main() { return 0; }' >"$work/src/good.cpp"
echo 'int main() { return not_declared_anywhere; }' >"$work/src/bad.cpp"

# Each case: the jobs setting ("-": none), the target, the expected status and the jobs said.
# Every case builds in a tree of its own.
n=0
while read -r jobs target status said; do
  n=$((n + 1))
  tree=$work/tree-$n
  [ "$jobs" = - ] && jobs=
  out=$(cd "$work/src" && env -u CMAKE_BUILD_PARALLEL_LEVEL ${jobs:+CMAKE_BUILD_PARALLEL_LEVEL=$jobs} bash -c \
    '. "$1" && build_tree "$2" "$3"' _ "$here/../../scripts/build.sh" "$tree" "$target" \
    2>"$work/err") && rc=0 || rc=$?
  [ "$said" = nproc ] && said=$(nproc)
  check "$target: status" "$status" "$rc"
  check "$target: the jobs and the log said" 1 \
    "$(grep -cxF "building $target in $tree with $said jobs (progress: $tree/build.log)" <<<"$out")"
  check "$target: no build progress on standard output" 0 "$(grep -c '^\[[0-9]*/[0-9]*\]' <<<"$out" || true)"
  check "$target: the progress is in the log" 1 "$(grep -q '^\[[0-9]*/[0-9]*\]' "$tree/build.log" && echo 1 || echo 0)"
  if [ "$status" = 0 ]; then
    check "$target: built" "built" "$(tail -n 1 <<<"$out")"
  else
    check "$target: the failure says where its log is" 1 "$(grep -cxF "the build failed; the end of $tree/build.log:" "$work/err")"
    check "$target: the log's end holds the compiler's complaint" 1 "$(grep -q not_declared_anywhere "$work/err" && echo 1 || echo 0)"
  fi
done <<'CASES'
2 good 0 2
- good 0 nproc
3 bad 1 3
CASES
[ "$fails" -eq 0 ]
