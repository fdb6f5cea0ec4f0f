#!/usr/bin/env bash
# Builds preview_driver (release) and times, on one 1920x1080 picture in the
# same run: libjpeg-turbo's own cjpeg at quality 60 and a cjpeg + djpeg round
# trip (the floor), beside our JPEG 60 encode of the whole picture and our
# Catmull-Rom downscale to 960x540 plus encode. One operation per process,
# median of N runs (FERROW_BENCH_RUNS, default 21), wall milliseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FERROW_BENCH_BUILD_DIR:-build/bench}
runs=${FERROW_BENCH_RUNS:-21}
command -v cjpeg >/dev/null && command -v djpeg >/dev/null || { echo "needs cjpeg/djpeg (libjpeg-turbo-progs)"; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_BENCH=ON -DFERROW_TESTS=OFF >/dev/null
ninja -C "$build" -j3 preview_driver >/dev/null
drv="$build/bench/preview_driver"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$drv" make "$work/in.ppm" 1920 1080

median_ms() {  # command...
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}

ref_enc=$(median_ms cjpeg -quality 60 -outfile "$work/ref.jpg" "$work/in.ppm")
ref_rt=$(median_ms sh -c "cjpeg -quality 60 '$work/in.ppm' | djpeg -outfile '$work/back.ppm'")
ours_enc=$(median_ms "$drv" encode "$work/in.ppm" "$work/ours.jpg")
ours_prev=$(median_ms "$drv" preview "$work/in.ppm" "$work/prev.jpg" 960 540)
printf 'cjpeg q60 1920x1080:                 %8s ms\n' "$ref_enc"
printf 'cjpeg | djpeg round trip:            %8s ms\n' "$ref_rt"
printf 'ours: JPEG 60 encode 1920x1080:      %8s ms  (%.2fx cjpeg)\n' "$ours_enc" "$(echo "$ours_enc / $ref_enc" | bc -l)"
printf 'ours: downscale 960x540 + encode:    %8s ms  (%.2fx cjpeg)\n' "$ours_prev" "$(echo "$ours_prev / $ref_enc" | bc -l)"
inproc=$("$drv" preview "$work/in.ppm" "$work/prev.jpg" 960 540 2>&1 >/dev/null)
full=$("$drv" encode "$work/in.ppm" "$work/ours.jpg" 2>&1 >/dev/null)
printf 'ours in process (no start-up, no PPM read): preview %s; full %s\n' "$inproc" "$full"
printf 'sizes: cjpeg %s B, ours %s B, preview %s B\n' "$(stat -c %s "$work/ref.jpg")" "$(stat -c %s "$work/ours.jpg")" "$(stat -c %s "$work/prev.jpg")"
