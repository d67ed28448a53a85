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
expect 2 "no OUTPUT given" -- "$BIN" --preview
expect 1 "cannot read image: broken.png" -- "$BIN" o1.jpg "${V[0]}" broken.png
expect 1 "input not found: nothere.jpg" -- "$BIN" o1.jpg "${V[0]}" nothere.jpg
expect 1 "cannot write o1.xyz" -- "$BIN" o1.xyz "${V[@]}"
expect 2 "bad flags: Bad seam finding method" -- "$BIN" --seam gc o1.jpg "${V[@]}"
expect 2 "error: --warp expects one of affine\|plane\|.*, got nothing" -- "$BIN" o1.jpg "${V[@]}" --warp
expect 2 "bad flags: Incorrect refinement mask length." -- "$BIN" --ba_refine_mask xx_x o1.jpg "${V[@]}"
expect 2 "error: unknown option --bogus" -- "$BIN" --bogus 1 o1.jpg "${V[@]}"
expect 2 "error: --ba expects one of no\|reproj\|ray\|affine, got .foo." -- "$BIN" --ba foo o1.jpg "${V[@]}"
expect 2 "error: --warp expects one of .*, got .cubic." -- "$BIN" --warp cubic o1.jpg "${V[@]}"
expect 2 "error: --work_megapix expects megapixels, more than 0 \(or negative for full resolution\), got .0." -- "$BIN" --work_megapix 0 o1.jpg "${V[@]}"
expect 1 "Less images for panorama: 1" -- "$BIN" o1.jpg "${V[0]}" stranger.jpg
grep -q "lumaweave-pano: error: stitching failed" <<<"$out" || fail "no 'stitching failed' line"
expect 2 "bad flags: Bad --mode flag value" -- "$BIN" --simple --mode affine o1.jpg "${V[@]}"
expect 2 "error: unknown option --try_use_gpu" -- "$BIN" --simple --try_use_gpu yes o1.jpg "${V[@]}"
expect 1 "Can't stitch images, error code = 1" -- "$BIN" --simple o1.jpg "${V[0]}" stranger.jpg
# A flag never takes the next word as its value, numbers are checked whole and in range, and
# the output is never one of the images: the inputs stay as they were.
cp "${V[@]}" . && A=(view0.jpg view1.jpg view2.jpg view3.jpg)
sums=$(md5sum "${A[@]}")
for flag in --blend_strength --rangewidth --match_conf --work_megapix --expos_comp_nr_feeds; do
  expect 2 "^lumaweave-pano: error: $flag expects .*, got 'o1.jpg'" -- "$BIN" $flag o1.jpg "${A[@]}"
done
while read -r flag value; do
  expect 2 "^lumaweave-pano: error: $flag expects .*, got '$value'" -- "$BIN" $flag "$value" o1.jpg "${A[@]}"
done <<'CASES'
--expos_comp_nr_feeds 0
--expos_comp_block_size 0
--expos_comp_nr_filtering -1
--blend_strength 101
--blend_strength nan
--match_conf -0.5
--rangewidth 0
--rangewidth -2
--compose_megapix 1e-9
--conf_thresh -1
--work_megapix inf
CASES
expect 2 "error: --blend_strength expects a strength from 0 to 100, got nothing" -- "$BIN" o1.jpg "${A[@]}" --blend_strength
expect 1 "the output view0.jpg is also an input" -- "$BIN" view0.jpg "${A[@]}"
expect 2 "error: --warp expects one of .*, got .out.jpg." -- "$BIN" --warp out.jpg "${A[@]}"
mkdir -p folder.jpg
expect 1 "the output folder.jpg is an existing folder" -- "$BIN" folder.jpg "${A[@]}"
[ "$(md5sum "${A[@]}")" = "$sums" ] || fail "an input image changed"
expect 0 "^lumaweave-pano [0-9.]+$" -- "$BIN" --version

# Quiet by default: the stage lines, not the stitcher's figures; --verbose shows them.
expect 0 "Writing q.jpg" -- "$BIN" q.jpg "${A[@]}"
[ "$(grep -c . <<<"$out")" -le 12 ] || fail "a default run printed $(grep -c . <<<"$out") lines"
grep -q "Features in image #0" <<<"$out" && fail "a default run printed the stitcher's figures"
expect 0 "Features in image #0" -- "$BIN" --verbose q.jpg "${A[@]}"
ls -a | grep -q partial && fail "a temporary file was left: $(ls -a | grep partial)"
[ -e o1.jpg ] || [ -e o1.xyz ] && fail "a refused run wrote its output"

# Ctrl-C or a service manager's stop during the stitch ends it there, without waiting for the
# stitcher to finish: no later stage, nothing written. (Job control keeps SIGINT deliverable.)
set -m
for case in "INT 130" "TERM 143"; do
  read -r sig status <<<"$case"
  "$BIN" --work_megapix -1 int.jpg "${A[@]}" >run.log 2>&1 &
  pid=$!
  for i in $(seq 600); do grep -q "^Finding features, time: " run.log && break; sleep 0.05; done
  kill -"$sig" $pid
  wait $pid
  rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -q "^interrupted after 0 frames" run.log ||
    grep -q "Finished, total time" run.log || [ -e int.jpg ] || ls -a | grep -q "^\.int\.partial"; then
    fail "SIG$sig during the stitch -> exit $rc (want $status): $(tr '\n' '|' <run.log) $(ls -a | grep int)"
  else
    echo "ok:   SIG$sig during the stitch -> exit $rc, '$(tail -1 run.log)', nothing written"
  fi
done
set +m

echo "$fails failure(s)"
[ "$fails" -eq 0 ]
