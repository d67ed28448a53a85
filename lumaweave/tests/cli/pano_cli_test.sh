#!/usr/bin/env bash
# lumaweave-pano end to end: the demo against the photo it renders its views from, stitching
# files with flags and with --simple, and every bad input it must refuse with a clear error
# (exit 1, nothing written).
set -u
BIN=$1
WORK=$2
DATA=$3
source "$(dirname "${BASH_SOURCE[0]}")/cli_lib.sh"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1

# The demo: four views panned over leuvenA.jpg, stitched, compared with the photo's panorama.
expect 0 "Against the panorama rendered from the photo: PSNR" -- "$BIN"
line=$(grep "Against the panorama" <<<"$out")
echo "      $line"
psnr=$(sed -E 's/.*PSNR ([0-9.]+) dB.*/\1/' <<<"$line")
awk -v p="${psnr:-0}" 'BEGIN { exit !(p > 30) }' || fail "demo PSNR ${psnr:-?} dB is below 30"
for f in pano.jpg view0.jpg view3.jpg truth.jpg; do
  [ -s "pano_demo/$f" ] || fail "demo did not write pano_demo/$f"
done
V=(pano_demo/view0.jpg pano_demo/view1.jpg pano_demo/view2.jpg pano_demo/view3.jpg)

# Files, with and without flags; one line per stage with its time.
expect 0 "Writing out.jpg \([0-9]+x[0-9]+\), time: " -- "$BIN" out.jpg "${V[@]}"
for stage in "Reading 4 images, time: " "Finding features, time: " "Pairwise matching, time: " \
  "Warping images, time: " "Compensating exposure, time: " "Finding seams, time: " "Blending, time: " \
  "Finished, total time: "; do
  grep -q "$stage" <<<"$out" || fail "no stage line '$stage'"
done
[ -s out.jpg ] || fail "no out.jpg"
expect 0 "Warper, type: cylindrical" -- "$BIN" --features orb --warp cylindrical --seam voronoi --blend feather \
  out.png "${V[@]}"
[ -s out.png ] || fail "no out.png"
expect 0 "Note: this OpenCV has no CUDA modules" -- "$BIN" --try_cuda yes --preview cuda.jpg "${V[@]}"
[ "$(grep -c "no CUDA modules" <<<"$out")" -eq 1 ] || fail "the --try_cuda note is not printed exactly once"
expect 0 "Simple stitcher, mode: panorama" -- "$BIN" --simple simple.jpg "${V[@]}"
[ -s simple.jpg ] || fail "no simple.jpg"
expect 0 "Stitcher Flags:" -- "$BIN" --help
grep -q "usage: lumaweave-pano" <<<"$out" && grep -q -- "--mode (panorama|scans)" <<<"$out" ||
  fail "--help lacks the usage or the simple stitcher's flags"

# Bad input: exit 1, a clear message, nothing written.
echo "not an image" >broken.png
cp "$DATA/baboon.jpg" stranger.jpg
expect 1 "too few images: 1 \(a panorama needs two or more\)" -- "$BIN" o1.jpg "${V[0]}"
expect 1 "too few images: 0" -- "$BIN" o1.jpg
expect 1 "no OUTPUT given" -- "$BIN" --preview
expect 1 "cannot read image: broken.png" -- "$BIN" o1.jpg "${V[0]}" broken.png
expect 1 "input not found: nothere.jpg" -- "$BIN" o1.jpg "${V[0]}" nothere.jpg
expect 1 "cannot write o1.xyz" -- "$BIN" o1.xyz "${V[@]}"
expect 1 "bad flags: Bad seam finding method" -- "$BIN" --seam gc o1.jpg "${V[@]}"
expect 1 "bad flags: Bad --warp flag value" -- "$BIN" o1.jpg "${V[@]}" --warp
expect 1 "bad flags: Incorrect refinement mask length." -- "$BIN" --ba_refine_mask xx_x o1.jpg "${V[@]}"
expect 1 "bad flags: Unknown argument" -- "$BIN" --bogus 1 o1.jpg "${V[@]}"
expect 1 "Unknown bundle adjustment cost function: foo" -- "$BIN" --ba foo o1.jpg "${V[@]}"
expect 1 "Can't create the following warper: cubic" -- "$BIN" --warp cubic o1.jpg "${V[@]}"
expect 1 "Stitching failed: .*" -- "$BIN" --work_megapix 0 o1.jpg "${V[@]}"
expect 1 "Less images for panorama: 1" -- "$BIN" o1.jpg "${V[0]}" stranger.jpg
grep -q "lumaweave-pano: stitching failed" <<<"$out" || fail "no 'stitching failed' line"
expect 1 "bad flags: Bad --mode flag value" -- "$BIN" --simple --mode affine o1.jpg "${V[@]}"
expect 1 "bad flags: Unknown argument" -- "$BIN" --simple --try_use_gpu yes o1.jpg "${V[@]}"
expect 1 "Can't stitch images, error code = 1" -- "$BIN" --simple o1.jpg "${V[0]}" stranger.jpg
[ -e o1.jpg ] || [ -e o1.xyz ] && fail "a refused run wrote its output"

echo "$fails failure(s)"
[ "$fails" -eq 0 ]
