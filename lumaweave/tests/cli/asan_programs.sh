#!/usr/bin/env bash
# Builds the four programs with AddressSanitizer and UndefinedBehaviorSanitizer into OUTDIR,
# linked against an existing build's liblumaweave (the library itself stays uninstrumented,
# which keeps this to a minute), then runs the flag table over them.
#   asan_programs.sh BUILD_DIR OUTDIR      e.g. asan_programs.sh build build/asan-programs
set -eu
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD=$(cd "$1" && pwd)
OUT=$2
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
APPS=$ROOT/lumaweave/apps
DATA=/usr/share/doc/opencv-doc/examples/data
VERSION=$(sed -nE 's/^project\(lumaweave VERSION ([0-9.]+).*/\1/p' "$ROOT/CMakeLists.txt")
FLAGS=(-std=c++17 -O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
  -I"$ROOT/lumaweave/include" -I"$APPS" -I"$ROOT/lumaweave/src" $(pkg-config --cflags opencv4)
  -DLUMAWEAVE_VERSION="\"$VERSION\"" -DLUMAWEAVE_OPENCV_DATA="\"$DATA\"")
LIBS=(-L"$BUILD/lumaweave" -llumaweave -Wl,-rpath,"$BUILD/lumaweave" $(pkg-config --libs opencv4))
COMMON=("$APPS"/cli_args.cpp "$APPS"/cli_console.cpp "$APPS"/cli_output.cpp "$APPS"/cli_signals.cpp
  "$APPS"/frame_source.cpp "$APPS"/rig_synth.cpp "$APPS"/pano_views.cpp)
g++ "${FLAGS[@]}" -o "$OUT/lumaweave-stitch" "$APPS"/stitch_main.cpp "${COMMON[@]}" "${LIBS[@]}"
g++ "${FLAGS[@]}" -o "$OUT/lumaweave-calibrate" "$APPS"/calibrate_main.cpp "$APPS"/calibrate_run.cpp \
  "$APPS"/calibrate_demo.cpp "${COMMON[@]}" "${LIBS[@]}"
g++ "${FLAGS[@]}" -o "$OUT/lumaweave-pano" "$APPS"/pano_main.cpp "${COMMON[@]}" "${LIBS[@]}"
g++ "${FLAGS[@]}" -o "$OUT/lumaweave-undistort" "$APPS"/undistort_main.cpp "${COMMON[@]}" "${LIBS[@]}"
echo "built the sanitized programs into $OUT"
LUMAWEAVE_BACKEND=${LUMAWEAVE_BACKEND:-host} bash "$ROOT/lumaweave/tests/cli/flags_table.sh" "$OUT" "$OUT/table" "$DATA"
