#!/usr/bin/env bash
# lumaweave-stitch end to end: the demo, then videos, images, the pipeline, and every bad input
# the program must refuse with a clear error (non-zero exit, nothing half written), the strict
# flags, interrupted runs that leave a playable video, and paths relative to the settings file.
set -u
BIN=$1
WORK=$2
PROBE=$3
source "$(dirname "${BASH_SOURCE[0]}")/cli_lib.sh"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1

expect 0 "frames per second" -- "$BIN"
for f in demo/stitched.avi demo/stitched.png demo/stitched_seamless.png demo/camera0.png demo/settings.json; do
  [ -s "$f" ] || fail "demo did not write $f"
done
# Quiet by default: the program's own lines only, no geometry dumps or library records.
grep -qE "Camera #|Resolution:|Enable console log|Loaded successfully" <<<"$out" && fail "the demo printed library messages"
S=demo/settings.json
expect 0 "stitched 12 frame pairs \(process\)" -- "$BIN" $S demo/camera0.avi demo/camera1.avi out.avi --frames 12
[[ "$(head -1 <<<"$out")" =~ ^frame\ 10/12\ \ [0-9.]+\ fps$ ]] ||
  fail "the first line is not the progress with its total: $(head -1 <<<"$out")"
expect 0 "stitched 12 frame pairs \(pipeline\)" -- "$BIN" --async $S demo/camera0.avi demo/camera1.avi out.mkv --frames 12
grep -q "^frame 10/12 " <<<"$out" || fail "the pipeline's progress has no total"
expect 0 "stitched 12 frame pairs \(pipeline\)" -- "$BIN" --async --fused $S demo/camera0.avi demo/camera1.avi fused.avi --frames 12
expect 0 "stitched 6 frame pairs \(pipeline\)" -- "$BIN" --async --seamless $S demo/camera0.avi demo/camera1.avi seamless.avi --frames 6
expect 0 "stitched 1 frame pairs" -- "$BIN" --seamless --fused $S demo/camera0.png demo/camera1.png seamless.png
expect 0 "stitched 3 frame pairs" -- "$BIN" $S demo/camera0.avi demo/camera1.avi frames/ --frames 3
[ -s frames/frame_000002.png ] || fail "no frames/frame_000002.png"
expect 0 "stitched 1 frame pairs" -- "$BIN" $S demo/camera0.png demo/camera1.png still.png
[ -s still.png ] || fail "no still.png"
# Through the program's staging buffers, both modes give the library's own stitch of the pair
# (the demo's still, stitched by direct library calls).
cmp -s still.png demo/stitched.png || fail "still.png differs from the library's demo/stitched.png"
expect 0 "stitched 1 frame pairs \(pipeline\)" -- "$BIN" --async $S demo/camera0.png demo/camera1.png still_async.png
cmp -s still_async.png demo/stitched.png || fail "still_async.png differs from the library's demo/stitched.png"
expect 0 "Camera #0" -- "$BIN" --verbose $S demo/camera0.png demo/camera1.png still.png
expect 0 "^usage: lumaweave-stitch" -- "$BIN" --help
[ -z "$("$BIN" --help 2>&1 >/dev/null)" ] || fail "--help wrote to standard error"
expect 0 "^lumaweave-stitch [0-9]+\.[0-9]+\.[0-9]+$" -- "$BIN" --version

# Paths inside a settings file are relative to its folder, from any working directory.
mkdir -p elsewhere
(cd elsewhere && expect 0 "stitched 1 frame pairs" -- "$BIN" ../$S ../demo/camera0.png ../demo/camera1.png o.png)
[ -s elsewhere/o.png ] || fail "no elsewhere/o.png"
printf '{"cameras_info": "camera_info.json", "cameras_calib": "gone.yml"}' >demo/gone.json
expect 1 "^lumaweave-stitch: error: Failed loading camera params from $PWD/demo/gone.yml$" -- "$BIN" demo/gone.json demo/camera0.png demo/camera1.png o.png
# A misspelled key is a warning naming the key it resembles; a wrong type names its key.
printf '{"cameras_info": "camera_info.json", "cameras_calib": "camera_params.yml", "seamles": true}' >demo/typo.json
expect 0 "lumaweave-stitch: warning: unknown key 'seamles' \(did you mean 'seamless'\?\)" -- \
  "$BIN" demo/typo.json demo/camera0.png demo/camera1.png typo.png
printf '{"cameras_calib": "camera_params.yml", "num_bands": "five"}' >demo/type.json
expect 1 "bad settings in $PWD/demo/type.json: settings key 'num_bands' expects an integer, got the string \"five\"" -- \
  "$BIN" demo/type.json demo/camera0.png demo/camera1.png o.png

# Bad input: exit 1, one clear line first, nothing written, the inputs untouched.
echo "not a video" >broken.avi
echo "{ not json" >bad.json
: >empty.json
mkdir -p folder.json od/o.avi folder.avi
sums=$(md5sum demo/camera0.avi demo/camera0.png $S)
expect 1 "cannot read settings file $PWD/missing.json" -- "$BIN" missing.json demo/camera0.avi demo/camera1.avi o.avi
expect 1 "settings file $PWD/bad.json is not valid JSON" -- "$BIN" bad.json demo/camera0.avi demo/camera1.avi o.avi
expect 1 "settings file $PWD/empty.json is empty" -- "$BIN" empty.json demo/camera0.avi demo/camera1.avi o.avi
expect 1 "settings file $PWD/folder.json is a folder" -- "$BIN" folder.json demo/camera0.avi demo/camera1.avi o.avi
expect 1 "input not found: nothere.avi" -- "$BIN" $S nothere.avi demo/camera1.avi o.avi
expect 1 "^lumaweave-stitch: error: cannot open video: broken.avi$" -- "$BIN" $S broken.avi demo/camera1.avi o.avi
expect 1 "^lumaweave-stitch: error: input is a folder, not a video or an image: folder.avi$" -- \
  "$BIN" $S folder.avi demo/camera1.avi o.avi
expect 1 "frame sizes differ" -- "$BIN" $S demo/camera0.png demo/stitched.png o.png
expect 1 "two images or two videos" -- "$BIN" $S demo/camera0.png demo/camera1.avi o.avi
expect 1 "output must be a video" -- "$BIN" $S demo/camera0.avi demo/camera1.avi o.txt
expect 1 "the output demo/../demo/camera0.png is also an input" -- \
  "$BIN" $S demo/camera0.png demo/camera1.png demo/../demo/camera0.png
ln -sf demo/camera0.avi link.avi
expect 1 "the output link.avi is also an input" -- "$BIN" $S demo/camera0.avi demo/camera1.avi link.avi
expect 1 "the output od/o.avi is an existing folder" -- "$BIN" $S demo/camera0.avi demo/camera1.avi od/o.avi
[ -z "$(ls od/o.avi)" ] || fail "frames were written into the folder od/o.avi"
expect 1 "cannot write into /proc" -- "$BIN" $S demo/camera0.avi demo/camera1.avi /proc/lw_stitch_cli.avi
[ "$(md5sum demo/camera0.avi demo/camera0.png $S)" = "$sums" ] || fail "an input changed"

# Flags: a value is read whole and in its range, never taken from the next word.
for v in "" abc 0 -3 1.5 12x 99999999999999999999; do
  expect 2 "^lumaweave-stitch: error: --frames expects a whole number of frame pairs, 1 or more, got ('$v'|nothing)" -- \
    "$BIN" $S demo/camera0.avi demo/camera1.avi o.avi --frames $v
done
expect 2 "^lumaweave-stitch: error: --frames expects .* got nothing" -- "$BIN" --frames --async $S demo/camera0.avi demo/camera1.avi o.avi
expect 2 "expected SETTINGS.json LEFT RIGHT OUTPUT, got 2 names" -- "$BIN" $S demo/camera0.avi
expect 2 "^lumaweave-stitch: error: unknown option --fast" -- "$BIN" --fast
ls -a | grep -q partial && fail "a refused run left a temporary file: $(ls -a | grep partial)"
[ ! -e o.avi ] && [ ! -e o.png ] || fail "a refused run wrote output"

# Interrupted runs stop after the current frame with a playable video holding every frame
# written; SIGKILL leaves only the temporary name. (Job control keeps SIGINT deliverable.)
set -m
interrupt() {  # interrupt SIGNAL STATUS OUTPUT [flags...]
  local sig=$1 status=$2 output=$3
  shift 3
  "$BIN" "$@" $S demo/camera0.avi demo/camera1.avi "$output" >run.log 2>&1 &
  local pid=$! i
  for i in $(seq 600); do grep -q "^frame 10" run.log && break; sleep 0.05; done
  kill -"$sig" $pid
  wait $pid
  local rc=$?
  local n
  n=$(sed -nE 's/^interrupted after ([0-9]+) frames.*/\1/p' run.log)
  local probe
  probe=$("$PROBE" "$output")
  if [ "$rc" -ne "$status" ] || [ -z "$n" ] || [ "$probe" != "$n $n" ]; then
    fail "SIG$sig $* -> exit $rc (want $status), '$(tail -1 run.log)', video: $probe"
  else
    echo "ok:   SIG$sig $* $output -> exit $rc, interrupted after $n frames, $probe frames decoded/announced"
  fi
}
interrupt INT 130 int.avi
interrupt TERM 143 term.mp4
interrupt INT 130 int_async.mp4 --async
interrupt TERM 143 term_async.avi --async
"$BIN" $S demo/camera0.avi demo/camera1.avi killed.avi >run.log 2>&1 &
pid=$!
for i in $(seq 600); do grep -q "^frame 10" run.log && break; sleep 0.05; done
kill -KILL $pid
wait $pid
[ ! -e killed.avi ] && ls -a | grep -q "^\.killed\.partial-$pid\.avi$" ||
  fail "after SIGKILL: $(ls -a | grep killed | tr '\n' ' ')"
set +m

echo "$fails failed"
[ "$fails" -eq 0 ]
