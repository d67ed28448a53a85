#!/usr/bin/env bash
# pip install ./python (offline, Debian's setuptools) into a virtual environment that sees
# Debian's numpy and cv2, and cmake --install's layout: both import the module and use it.
set -euo pipefail
: "${LW_SOURCE_DIR:?}" "${LW_BUILD_DIR:?}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset PYTHONPATH

check='
import os, sys
import cv2, numpy as np
import lumaweave
where = os.path.dirname(lumaweave.__file__)
assert where.startswith(sys.argv[1]), where
for name in ("__init__.pyi", "_lumaweave.pyi", "py.typed"):
    assert os.path.exists(os.path.join(where, name)), name
img = np.zeros((240, 320), np.uint8)
cv2.circle(img, (160, 120), 40, 255, -1)
keypoints, descriptors = lumaweave.SURF_create(100).detectAndCompute(img, None)
assert len(keypoints) > 0 and descriptors.shape[1] == 64
assert "process(" in lumaweave.LiveStitcher.__doc__ or lumaweave.LiveStitcher.process.__doc__
print("ok:", where, len(keypoints), "keypoints")
'

echo "== pip install --no-build-isolation ./python into a venv"
# pip builds in the source folder: a copy keeps the repository clean.
cp -r "$LW_SOURCE_DIR/python" "$tmp/python"
rm -rf "$tmp/python/build" "$tmp/python"/*.egg-info
/usr/bin/python3 -m venv --system-site-packages "$tmp/venv"
LUMAWEAVE_SOURCE_DIR="$LW_SOURCE_DIR" LUMAWEAVE_CMAKE_BUILD_DIR="$LW_BUILD_DIR" \
  "$tmp/venv/bin/pip" install --quiet --no-build-isolation --no-index "$tmp/python"
(cd "$tmp" && "$tmp/venv/bin/python" -c "$check" "$tmp/venv/lib")
# The library travels inside the package: the module finds it there, not in the build tree.
ls "$tmp"/venv/lib/python3*/site-packages/lumaweave/liblumaweave.so.*
readelf -d "$tmp"/venv/lib/python3*/site-packages/lumaweave/_lumaweave*.so | grep -q 'RUNPATH.*\$ORIGIN'

echo "== cmake --install --component python"
cmake --install "$LW_BUILD_DIR" --component python --prefix "$tmp/prefix" > /dev/null
pkg=$(echo "$tmp"/prefix/lib/python3*/dist-packages)
test -d "$pkg/lumaweave"
# Debian's python3 looks in <prefix>/lib/python3.X/dist-packages for the prefix /usr/local.
/usr/bin/python3 -c "import sys; assert '/usr/local/${pkg#$tmp/prefix/}' in sys.path, sys.path"
(cd "$tmp" && LD_LIBRARY_PATH="$LW_BUILD_DIR/lumaweave" PYTHONPATH="$pkg" /usr/bin/python3 -c "$check" "$pkg")
echo "== packaging ok"
