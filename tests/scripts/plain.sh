# Sourced by the tests that need a build without the sanitizers. `plain_build DIR WHY` sets $build
# to the tree's absolute path, or ends the test as skipped (exit 77) on a sanitized tree, saying WHY.
plain_build() {
  build=$(cd "${1:?the build folder}" && pwd)
  if grep -q "^KELVANOR_SANITIZE:BOOL=ON" "$build/CMakeCache.txt"; then
    echo "skipped: $2"
    exit 77
  fi
}
