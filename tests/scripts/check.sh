# Sourced by the program tests: "check NAME EXPECTED ACTUAL" says "ok" or "FAIL" with
# both values and counts the failures in $fails (end the test with [ "$fails" -eq 0 ]).
fails=0
check() { # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
