#!/usr/bin/env bash
# Builds everything and runs the whole test suite:
#   1. the host-only build: library, programs, node, tests; every CTest suite; then the
#      pipeline stress test again in a ThreadSanitizer build;
#   2. the CUDA variant (-DLUMAWEAVE_CUDA=ON, nvcc from /usr/local/cuda): compiled and linked so
#      device code cannot rot; its unit tests run on the host backend where no GPU exists, and
#      its host-vs-CUDA parity tests run (or say plainly that they skipped);
#   3. the library with Debian's CUDA 11.8 (installed by scripts/setup-cuda11.sh) for the rig's
#      boards 5.3/6.2/7.2/8.7, which CUDA 13 no longer targets (or a plain SKIPPED line).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD:-build}
BUILD_CUDA=${BUILD_CUDA:-build-cuda}
BUILD_TSAN=${BUILD_TSAN:-build-tsan}
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}

echo "== host build"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$JOBS"
echo "== tests"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS")

echo "== pipeline stress under ThreadSanitizer"
cmake -S . -B "$BUILD_TSAN" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAWEAVE_TSAN=ON \
  -DLUMAWEAVE_BUILD_REELHOUSE=OFF -DLUMAWEAVE_BUILD_BENCH=OFF
cmake --build "$BUILD_TSAN" -j "$JOBS" --target lumaweave_stress_tests
(cd "$BUILD_TSAN" && ctest --output-on-failure -L stress)

NVCC=/usr/local/cuda/bin/nvcc
if [ -x "$NVCC" ]; then
  echo "== CUDA variant"
  cmake -S . -B "$BUILD_CUDA" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAWEAVE_CUDA=ON \
    -DLUMAWEAVE_BUILD_REELHOUSE=OFF -DLUMAWEAVE_BUILD_BENCH=OFF
  cmake --build "$BUILD_CUDA" -j "$JOBS"
  (cd "$BUILD_CUDA" && ctest --output-on-failure -j "$JOBS" -L 'unit|cuda-parity')
elif [ "${CI:-}" = "true" ]; then
  echo "error: $NVCC not found; CI must build the CUDA variant" >&2
  exit 1
else
  echo "== CUDA variant SKIPPED: no CUDA toolkit at /usr/local/cuda"
fi
echo "== CUDA 11.8 build for the rig's boards (5.3 Nano, 6.2 TX2, 7.2 Xavier, 8.7 Orin)"
BUILD_CUDA11=${BUILD_CUDA11:-build-cuda11}
if bash scripts/setup-cuda11.sh; then
  # Its nvcc finds ptxas and the rest through PATH: Debian's first, not /usr/local/cuda's.
  PATH=/usr/bin:$PATH cmake -S . -B "$BUILD_CUDA11" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAWEAVE_CUDA=ON \
    -DCMAKE_CUDA_COMPILER=/usr/bin/nvcc -DCMAKE_CUDA_HOST_COMPILER=g++-11 -DCMAKE_CUDA_ARCHITECTURES="53;62;72;87" \
    -DLUMAWEAVE_BUILD_REELHOUSE=OFF -DLUMAWEAVE_BUILD_BENCH=OFF -DLUMAWEAVE_BUILD_TESTS=OFF
  PATH=/usr/bin:$PATH cmake --build "$BUILD_CUDA11" -j "$JOBS" --target lumaweave
  echo "== CUDA 11.8 build: device code for sm_53, sm_62, sm_72, sm_87 compiled"
  echo "== frame-path kernels: no double precision, no stack or local memory (sm_53, sm_87)"
  PATH=/usr/bin:$PATH python3 scripts/check-device-code.py "$BUILD_CUDA11/lumaweave/liblumaweave.so"
  echo "== all tests passed"
else
  echo "== CUDA 11.8 build SKIPPED (not passed): the toolkit could not be installed; device code for 5.3/6.2/7.2 NOT checked"
  echo "== all other tests passed; the CUDA 11.8 check was skipped"
fi
