#!/usr/bin/env bash
# melcep and BandCepstrum on ten minutes of 16 kHz speech, in seconds of audio per CPU second,
# beside a NumPy/SciPy float32 version of the same steps and SPTK's frame | window | mfcc
# pipeline for the same frames, all measured in this run on the same samples (medians of
# three runs); then melcep's wall time on 64 files of 10 s with 8 and with all threads against
# its one-thread run. Prints the CPU model and the front end's kernel.
set -euo pipefail
: "${BIN:?}" "${BUILD:?}" "${REPO:?}"
PY=/usr/bin/python3
AUDIO_SECONDS=600
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
speech=$tmp/speech.wav
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1

have_numpy=0
if [ -x "$PY" ] && "$PY" -c 'import numpy, scipy.fft' 2>/dev/null; then have_numpy=1; fi
if [ $have_numpy = 1 ]; then
  "$PY" "$REPO/bench/melcep_peers.py" make-wav "$REPO/tests/data/frontend/speech.wav" \
    $AUDIO_SECONDS "$speech"
  workload="the shipped sentence repeated to $AUDIO_SECONDS s under a faint dither"
elif command -v sox >/dev/null; then
  sox "$REPO/tests/data/frontend/speech.wav" "$speech" repeat 200 trim 0 $AUDIO_SECONDS
  workload="the shipped sentence repeated to $AUDIO_SECONDS s"
else
  echo "melcep bench: needs python3-numpy or sox to make the workload; skipped"
  exit 0
fi
tail -c +45 "$speech" >"$tmp/speech.raw"  # the samples after the 44-byte WAV header

# CPU seconds (user + system, children included) of a shell command line, median of three.
cpu_seconds() {
  local t all=""
  for _ in 1 2 3; do
    t=$({ TIMEFORMAT='%U %S'; time bash -c "$1" >/dev/null 2>&1; } 2>&1 | awk '{print $1 + $2}')
    all="$all $t"
  done
  echo $all | tr ' ' '\n' | sort -g | sed -n 2p
}
rate() { awk -v s="$1" -v a=$AUDIO_SECONDS 'BEGIN { printf "%.0f", a / s }'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }

echo "CPU: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo); kernel: \
${SPEECHKIT_KERNEL:-the widest this CPU runs ($(grep -qw avx512f /proc/cpuinfo && echo avx512 || (grep -qw avx2 /proc/cpuinfo && echo avx2 || echo portable)))}"
echo "workload: $AUDIO_SECONDS s of 16 kHz speech ($workload);"
echo "          25 ms frames every 10 ms, 24 mel bands, 13 coefficients; one core"
echo "figures:  seconds of audio per CPU second (higher is faster)"

bandcep=""
if [ -x "$BUILD/bench/bandcep_bench" ]; then
  bandcep=$(BANDCEP_SPEECH=$speech "$BUILD/bench/bandcep_bench" --benchmark_filter=BM_BandCepstrum \
    --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>/dev/null |
    awk -F: '/"aggregate_name": "median"/ { m = 1 } m && /"audio_s_per_s"/ { gsub(/[ ,]/, "", $2); print $2; exit }')
  printf '  %-34s %8.0f\n' "BandCepstrum (samples in memory)" "$bandcep"
else
  echo "  BandCepstrum: bandcep_bench not built"
fi

melcep_s=$(cpu_seconds "SPEECHKIT_THREADS=1 '$BIN/melcep' -o '$tmp/out.vec' '$speech'")
melcep=$(rate "$melcep_s")
printf '  %-34s %8s' "melcep (WAV file to vector file)" "$melcep"
if [ -n "$bandcep" ]; then
  echo "   BandCepstrum / melcep: $(ratio "$bandcep" "$melcep") (target at most 1.3)"
else
  echo
fi

if [ $have_numpy = 1 ]; then
  numpy_s=$("$PY" "$REPO/bench/melcep_peers.py" numpy "$speech")
  numpy=$(rate "$numpy_s")
  printf '  %-34s %8s' "NumPy/SciPy float32, same steps" "$numpy"
  [ -n "$bandcep" ] && printf '   BandCepstrum / NumPy: %s (target at least 3)' "$(ratio "$bandcep" "$numpy")"
  echo
else
  echo "  NumPy/SciPy: peer not installed"
fi

if command -v sptk >/dev/null; then
  sptk_s=$(cpu_seconds "sptk x2x +sf <'$tmp/speech.raw' | sptk frame -l 400 -p 160 |
    sptk window -l 400 -L 512 | sptk mfcc -l 512 -w 1 -n 24 -m 12 -s 16 -0")
  sptk=$(rate "$sptk_s")
  printf '  %-34s %8s' "SPTK x2x | frame | window | mfcc" "$sptk"
  [ -n "$bandcep" ] && printf '   BandCepstrum / SPTK: %s' "$(ratio "$bandcep" "$sptk")"
  echo
else
  echo "  SPTK: peer not installed"
fi

# Threads: 64 files of 10 s cut from the same samples (wrapping round), whole processes timed
# by the wall clock, medians of three.
wall_seconds() {
  local all="" t0 t1
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    bash -c "$1" >/dev/null 2>&1
    t1=$(date +%s.%N)
    all="$all $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  done
  echo $all | tr ' ' '\n' | sort -g | sed -n 2p
}
"$PY" - "$tmp/speech.raw" "$tmp/files" <<'PY'
import os, sys, wave
raw = open(sys.argv[1], "rb").read()
os.makedirs(sys.argv[2])
size = 10 * 16000 * 2
for k in range(64):
    at = (k * size) % (len(raw) - size)
    with wave.open(os.path.join(sys.argv[2], f"{k:02}.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(raw[at:at + size])
PY
all_threads=$(env -u OMP_NUM_THREADS nproc)  # nproc heeds OMP_NUM_THREADS, set to 1 above
one_s=$(wall_seconds "'$BIN/melcep' -j 1 -o '$tmp/t.vec' '$tmp'/files/*.wav")
eight_s=$(wall_seconds "'$BIN/melcep' -j 8 -o '$tmp/t.vec' '$tmp'/files/*.wav")
all_s=$(wall_seconds "'$BIN/melcep' -j $all_threads -o '$tmp/t.vec' '$tmp'/files/*.wav")
echo "threads:  melcep on 64 files of 10 s, wall seconds (one output file)"
printf '  %-34s %8.3f\n' "1 thread" "$one_s"
printf '  %-34s %8.3f   speed-up %s (target at least 6)\n' "8 threads" "$eight_s" \
  "$(ratio "$one_s" "$eight_s")"
printf '  %-34s %8.3f   speed-up %s\n' "all $all_threads threads" "$all_s" "$(ratio "$one_s" "$all_s")"
