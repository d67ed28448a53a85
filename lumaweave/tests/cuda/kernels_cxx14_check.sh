#!/usr/bin/env bash
# Every kernel source (*.cu) and every header it includes must compile as C++14.
# Usage: kernels_cxx14_check.sh CXX SRC_DIR INCLUDE_DIR "OPENCV_INCLUDE_DIRS"
set -uo pipefail
cxx=$1 src=$2 inc=$3 cv_inc=$4
flags=(-std=c++14 -fsyntax-only -x c++ -Wall -Wextra -I "$src" -I "$inc")
for d in $cv_inc; do flags+=(-I "$d"); done
failed=0 n=0
while IFS= read -r f; do
  n=$((n + 1))
  if ! out=$("$cxx" "${flags[@]}" "$f" 2>&1) || [ -n "$out" ]; then
    echo "NOT C++14-clean: ${f#"$src"/}"
    echo "$out" | head -n 20
    failed=$((failed + 1))
  fi
done < <(find "$src" -name '*.cu' | sort)
echo "$((n - failed)) passed, $failed failed"
[ "$n" -gt 0 ] && [ "$failed" -eq 0 ]
