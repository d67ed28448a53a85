#!/usr/bin/env bash
# lumaweave-calibrate end to end: the demo against its ground truth, its calibration loaded by
# lumaweave-stitch, the input kinds, and every bad input the program must refuse with a clear
# error (exit 1, nothing written).
set -u
BIN=$1
STITCH=$2
WORK=$3
DATA=$4
source "$(dirname "${BASH_SOURCE[0]}")/cli_lib.sh"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1

# The demo calibrates its synthetic rig within 0.3 degrees and 1 percent of the truth.
expect 0 "error against the ground truth" -- "$BIN"
line=$(grep "error against the ground truth" <<<"$out")
echo "      $line"
read -r rot focal < <(sed -E 's/.*rotation ([0-9.]+) degrees, focal ([0-9.]+) percent.*/\1 \2/' <<<"$line")
awk -v r="${rot:-99}" -v f="${focal:-99}" 'BEGIN { exit !(r < 0.3 && f < 1.0) }' ||
  fail "demo error too large: rotation ${rot:-?} degrees, focal ${focal:-?} percent"
for f in camera_params.yml camera_info.json stitch.json preview.png visual_coverage.png pooled_matches.png \
  visual_matches_0015.png camera0.avi camera0.png; do
  [ -s "calib_demo/$f" ] || fail "demo did not write calib_demo/$f"
done

# The written calibration loads in the stitcher, on the demo's videos and stills.
expect 0 "stitched 8 frame pairs" -- "$STITCH" calib_demo/stitch.json calib_demo/camera0.avi calib_demo/camera1.avi \
  stitched.avi --frames 8
expect 0 "stitched 1 frame pairs" -- "$STITCH" calib_demo/stitch.json calib_demo/camera0.png calib_demo/camera1.png \
  stitched.png
[ -s stitched.avi ] && [ -s stitched.png ] || fail "the stitcher wrote no output"

# Input kinds: videos without settings, two images, an image sequence.
printf '{"cameras_info": "calib_demo/camera_info.json", "detect_scale": 0.5, "hessian_thresh": 100}' >s.json
expect 0 "estimated from 3 of 3 frame pairs" -- "$BIN" calib_demo/camera0.avi calib_demo/camera1.avi plain --frames 3
[ -s plain/camera_params.yml ] || fail "no plain/camera_params.yml"
expect 0 "pair 0000 \(1/1\): keypoints [0-9]+ \+ [0-9]+, matches [0-9]+, inliers [0-9]+" -- "$BIN" s.json \
  calib_demo/camera0.png calib_demo/camera1.png still
[ -s still/camera_params.yml ] && [ -s still/preview.png ] || fail "no still/camera_params.yml or preview"
mkdir -p seq0 seq1
for k in 0000 0001 0002; do cp calib_demo/camera0.png seq0/$k.png && cp calib_demo/camera1.png seq1/$k.png; done
expect 0 "pair 0002 \(2/2\): keypoints" -- "$BIN" s.json seq0/%04d.png seq1/%04d.png seq --every 2
expect 0 "usage" -- "$BIN" --help

# Bad input: exit 1, a clear message, nothing written.
echo "not an image" >broken.png
echo "not a video" >broken.avi
echo "{ not json" >bad.json
printf '{"cameras_info": "nowhere/info.json"}' >noinfo.json
printf '{"detect_scale": 0.5, "hessian_thresh": 100}' >lensless.json
printf '{"detect_scale": 0.5, "hessian_thresh": 100, "ba_conf_thresh": 1000}' >strict.json
expect 1 "input not found: nothere.avi" -- "$BIN" s.json nothere.avi calib_demo/camera1.avi o
expect 1 "cannot read image: broken.png" -- "$BIN" s.json broken.png calib_demo/camera1.png o
expect 1 "cannot open video: broken.avi|no frame could be read" -- "$BIN" s.json broken.avi calib_demo/camera1.avi o
expect 1 "frame sizes differ: left 1280x720, right" -- "$BIN" s.json calib_demo/camera0.png calib_demo/preview.png o
expect 1 "not one of each" -- "$BIN" s.json calib_demo/camera0.png calib_demo/camera1.avi o
expect 1 "cannot read settings file $PWD/missing.json" -- "$BIN" missing.json calib_demo/camera0.png calib_demo/camera1.png o
expect 1 "settings file $PWD/bad.json is not valid JSON" -- "$BIN" bad.json calib_demo/camera0.png calib_demo/camera1.png o
expect 1 "cannot prepare the calibrator.*: Failed loading camera info from $PWD/nowhere/info.json$" -- \
  "$BIN" noinfo.json calib_demo/camera0.png calib_demo/camera1.png o
expect 1 "cannot prepare the calibrator for 512x512 frames: Incompatible camera info for input size$" -- \
  "$BIN" s.json "$DATA/baboon.jpg" "$DATA/orange.jpg" o
expect 1 "none of the 1 frame pairs could be matched" -- "$BIN" lensless.json "$DATA/baboon.jpg" "$DATA/orange.jpg" o
expect 1 "could not be estimated from 1 frame pairs: Failed to adjust camera params" -- \
  "$BIN" strict.json calib_demo/camera0.png calib_demo/camera1.png o
expect 1 "the output s.json is also an input" -- "$BIN" s.json calib_demo/camera0.png calib_demo/camera1.png s.json
expect 1 "the output folder broken.png is a file" -- "$BIN" s.json calib_demo/camera0.png calib_demo/camera1.png broken.png
expect 2 "^lumaweave-calibrate: error: --every expects a whole number of frames, 1 or more, got '0'" -- \
  "$BIN" s.json calib_demo/camera0.avi calib_demo/camera1.avi o --every 0
expect 2 "^lumaweave-calibrate: error: --frames expects a whole number of frame pairs, 1 or more, got 'o'" -- \
  "$BIN" --frames o s.json calib_demo/camera0.avi calib_demo/camera1.avi
expect 2 "expected \[SETTINGS.json\] LEFT RIGHT OUTPUT_DIR, got 2 names" -- "$BIN" s.json calib_demo/camera0.avi
expect 2 "unknown option" -- "$BIN" --fast
# Refusals that need no frame come before any pair is matched.
printf '{"cameras_info": "calib_demo/camera_info.json", "warp_type": "Spherical", "detect_scale": 0.5}' >warp.json
expect 1 "^lumaweave-calibrate: error: bad settings in $PWD/warp.json: warp_type 'Spherical' is not one of" -- \
  "$BIN" warp.json calib_demo/camera0.avi calib_demo/camera1.avi o
grep -q "^pair" <<<"$out" && fail "a bad warp_type was found only after matching"
expect 1 "^lumaweave-calibrate: error: cannot create output folder broken.png/o" -- \
  "$BIN" s.json calib_demo/camera0.avi calib_demo/camera1.avi broken.png/o
grep -q "^pair" <<<"$out" && fail "an unwritable output was found only after matching"
printf '{"cameras_info": "calib_demo/camera_info.json", "detect_scale": 0.5, "hessian_thresh": 100, "bundle_ajust": "reproj"}' >typo.json
expect 0 "lumaweave-calibrate: warning: unknown key 'bundle_ajust' \(did you mean 'bundle_adjust'\?\)" -- \
  "$BIN" typo.json calib_demo/camera0.png calib_demo/camera1.png typo
[ ! -e o ] || fail "a refused run wrote output"

# Ctrl-C or SIGTERM stops after the current pair and writes nothing.
set -m
for sig in INT TERM; do
  "$BIN" s.json calib_demo/camera0.avi calib_demo/camera1.avi int_$sig --every 1 --frames 60 >run.log 2>&1 &
  pid=$!
  for i in $(seq 600); do grep -q "^pair 0001" run.log && break; sleep 0.05; done
  kill -$sig $pid
  wait $pid
  rc=$?
  want=$([ $sig = INT ] && echo 130 || echo 143)
  if [ $rc -ne "$want" ] || ! grep -qE "^interrupted after [0-9]+ frame pairs; nothing written$" run.log || [ -e int_$sig ]; then
    fail "SIG$sig: exit $rc (want $want), '$(tail -1 run.log)', $(ls int_$sig 2>&1)"
  else
    echo "ok:   SIG$sig -> exit $rc, $(tail -1 run.log)"
  fi
done
set +m

echo "$fails failed"
[ "$fails" -eq 0 ]
