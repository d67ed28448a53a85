#!/usr/bin/env bash
# Every value-taking flag of every program with 0, negative, huge, fractional, non-numeric,
# empty and flag-like values, and a few settings keys with values the stages cannot use: no run
# may end by a signal or with a sanitizer report. Meant for an AddressSanitizer build of the
# programs (see the README), and cheap enough for the normal build.
#   flags_table.sh BINDIR WORKDIR DATADIR
set -u
B=$1
WORK=$2
DATA=$3
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}

runs=0 signals=0 reports=0
declare -A codes
try() {
  local out rc
  out=$(timeout 600 "$@" 2>&1)
  rc=$?
  runs=$((runs + 1))
  codes[$rc]=$((${codes[$rc]:-0} + 1))
  if [ $rc -ge 124 ]; then
    signals=$((signals + 1))
    echo "SIGNAL/TIMEOUT (exit $rc): $*"
    echo "$out" | tail -3
  fi
  if grep -qE "AddressSanitizer|LeakSanitizer|runtime error:" <<<"$out"; then
    reports=$((reports + 1))
    echo "SANITIZER: $*"
    echo "$out" | grep -E -A5 "AddressSanitizer|runtime error:" | head -12
  fi
}

# Material: the stitch demo's rig (stills and 60-frame videos), four panorama views.
"$B/lumaweave-stitch" >/dev/null 2>&1 || echo "the stitch demo failed"
"$B/lumaweave-pano" >/dev/null 2>&1 || echo "the pano demo failed"
S=demo/settings.json
V=(pano_demo/view0.jpg pano_demo/view1.jpg pano_demo/view2.jpg pano_demo/view3.jpg)
VALUES=(0 -1 -7 1 2 0.5 1e-9 100 101 2147483647 2147483648 -2147483649 99999999999999999999 1e308 -1e308
        nan inf abc 12x "" --preview)

for v in "${VALUES[@]}"; do
  try "$B/lumaweave-stitch" $S demo/camera0.png demo/camera1.png o.png --frames "$v"
  try "$B/lumaweave-stitch" --async $S demo/camera0.avi demo/camera1.avi o.avi --frames "$v"
  try "$B/lumaweave-calibrate" demo/camera0.png demo/camera1.png cal --every "$v"
  try "$B/lumaweave-calibrate" demo/camera0.png demo/camera1.png cal --frames "$v"
  for flag in --work_megapix --seam_megapix --compose_megapix --match_conf --conf_thresh --expos_comp_nr_feeds \
    --expos_comp_nr_filtering --expos_comp_block_size --rangewidth --blend_strength; do
    try "$B/lumaweave-pano" $flag "$v" o.jpg "${V[@]}"
  done
done
for flag in --try_cuda --features --matcher --estimator --ba --ba_refine_mask --wave_correct --warp --expos_comp \
  --seam --blend; do
  for v in "" abc 0 --preview o.jpg x_x_x; do try "$B/lumaweave-pano" $flag "$v" o.jpg "${V[@]}"; done
done
for v in "" abc --d3 scans; do try "$B/lumaweave-pano" --simple --mode "$v" o.jpg "${V[@]}"; done
try "$B/lumaweave-stitch" --frames
try "$B/lumaweave-calibrate" --every
try "$B/lumaweave-pano" --blend_strength

# Settings keys the live stitcher reads but cannot use.
for kv in '"num_bands": 0' '"num_bands": -3' '"num_bands": 100000' '"seamFindScale": 0' '"seamFindScale": -1' \
  '"expos_comp_scale": 0' '"expos_comp_block_size": 0' '"expos_comp_nr_feeds": 0' '"seamFindMargin": -5' \
  '"seamFindWindowMin": 0' '"seamFindWindowMax": -1' '"seamFindIter": 0' '"seamFindGapWidth": -2' \
  '"expos_comp_interval": 0' '"warping_mode": "cubic"' '"num_bands": 1e10'; do
  printf '{"cameras_info": "camera_info.json", "cameras_calib": "camera_params.yml", %s}' "$kv" >demo/k.json
  try "$B/lumaweave-stitch" --seamless demo/k.json demo/camera0.png demo/camera1.png o.png
done

echo "runs: $runs, ended by a signal or timeout: $signals, sanitizer reports: $reports"
for c in $(printf '%s\n' "${!codes[@]}" | sort -n); do echo "  exit $c: ${codes[$c]} runs"; done
[ "$signals" -eq 0 ] && [ "$reports" -eq 0 ]
