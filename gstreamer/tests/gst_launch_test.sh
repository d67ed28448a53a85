#!/usr/bin/env bash
# gst-launch-1.0 as a user runs it: the demo rig's two camera videos (made by lumaweave-stitch's
# built-in demo) stitched into a video file, which must hold one frame per camera pair; and a
# settings path that does not exist, which must end gst-launch at once with the element's reason.
# Every pipeline runs under a timeout, so a hang fails the test instead of stalling CI.
set -euo pipefail
STITCH_APP=$1
WORK=$2
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK"

"$STITCH_APP" --frames 1 > demo.log 2>&1 || { cat demo.log; exit 1; }
test -s demo/camera0.avi && test -s demo/camera1.avi && test -s demo/settings.json

frames_of() {
  timeout 60 gst-launch-1.0 -v filesrc location="$1" ! avidemux ! fakesink silent=false 2>&1 |
    grep -c "chain" || true
}

timeout 120 gst-launch-1.0 -e \
  filesrc location=demo/camera0.avi ! avidemux ! jpegdec ! videoconvert ! queue ! s.sink_0 \
  filesrc location=demo/camera1.avi ! avidemux ! jpegdec ! videoconvert ! queue ! s.sink_1 \
  lumaweavestitch name=s settings=demo/settings.json ! videoconvert ! jpegenc ! avimux ! \
  filesink location=stitched.avi > launch.log 2>&1 || { echo "gst-launch failed:"; cat launch.log; exit 1; }
grep -q "Got EOS from element" launch.log || { echo "no EOS:"; cat launch.log; exit 1; }

in_frames=$(frames_of demo/camera0.avi)
out_frames=$(frames_of stitched.avi)
echo "camera frames: $in_frames, stitched frames: $out_frames"
[ "$in_frames" -gt 0 ] && [ "$in_frames" -eq "$out_frames" ] || { echo "frame counts differ"; exit 1; }

start=$(date +%s%N)
if timeout 10 gst-launch-1.0 \
    videotestsrc ! video/x-raw,format=BGR,width=320,height=180 ! s.sink_0 \
    videotestsrc ! video/x-raw,format=BGR,width=320,height=180 ! s.sink_1 \
    lumaweavestitch name=s settings=missing.json ! fakesink > bad.log 2>&1; then
  echo "gst-launch succeeded with a missing settings file"; cat bad.log; exit 1
fi
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
grep -q "cannot read the settings file missing.json" bad.log || { echo "reason missing:"; cat bad.log; exit 1; }
echo "bad settings: gst-launch ended after ${elapsed_ms} ms"
[ "$elapsed_ms" -lt 5000 ]
echo "gst-launch pipelines OK"
