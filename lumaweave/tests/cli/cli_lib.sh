# Shared by the command-line tests: a failure counter and expect CODE PATTERN -- command...,
# which runs the command, keeps its output in $out and checks its exit status and output.
fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
expect() {
  local code=$1 pattern=$2
  shift 3
  local rc
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$code" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: $* -> exit $rc (want $code), output:"
    echo "$out" | tail -5
    fails=$((fails + 1))
  else
    echo "ok:   $* -> exit $rc, /$pattern/"
  fi
}
