# Sourced by the other scripts: configuring and building a tree with the build's progress in a
# log file of the tree (its path printed, its last lines shown when the build fails).
#
# The number of jobs is CMAKE_BUILD_PARALLEL_LEVEL (cmake --build reads it), default the number
# of processors; ctest runs as many tests at once.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# build_tree DIR TARGETS... -- CONFIGURE_ARGS...
# Configures DIR (when it is not yet, or with the arguments given) and builds TARGETS in it
# (every target when TARGETS is "all").
build_tree() {
  local dir=$1 targets=() log
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    targets+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  mkdir -p "$dir"
  log=$(cd "$dir" && pwd)/build.log
  echo "building ${targets[*]} in $dir with $CMAKE_BUILD_PARALLEL_LEVEL jobs (progress: $log)"
  : >"$log"
  local args=()
  [ "${targets[*]}" = all ] || args=(--target "${targets[@]}")
  if ! { cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" "${args[@]}"; } >>"$log" 2>&1; then
    echo "the build failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  echo "built"
}
