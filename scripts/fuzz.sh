#!/usr/bin/env bash
# Builds the fuzzers (clang 14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS, starting from
# the seeds in tests/fuzz/corpus. Fails on the first crash, leak, sanitizer
# report, time-out or memory bound exceeded; the input that did it is kept
# in BUILD/artifacts.
#
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (60) each
#   FUZZ_TARGETS="http1 dns" ...    some of them
#   scripts/fuzz.sh --regressions   only replay tests/fuzz/regressions
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}

pkgs=(clang-14 libfuzzer-14-dev libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  scripts/install-deps.sh
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  scripts/install-deps.sh
fi

[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DTARNWELL_FUZZ=ON
cmake --build "$BUILD" -j "$JOBS"

all=$(cd tests/fuzz && ls *_fuzz.cc | sed 's/_fuzz\.cc$//')
targets=${FUZZ_TARGETS:-$all}
mkdir -p "$BUILD/artifacts" "$BUILD/logs"
# The logger writes to standard error: -close_fd_mask=2 sends that to
# /dev/null while libFuzzer and the sanitizers keep a copy of the real one.
common=(-close_fd_mask=2 -timeout=25 -rss_limit_mb=2048 -print_final_stats=1)
# FUZZ_KEEP_GOING=1: fuzz on past a finding (each is kept in artifacts/),
# to see every kind of fault in one run rather than the first.
keep_going=()
[ -n "${FUZZ_KEEP_GOING:-}" ] && keep_going=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

if [ "${1:-}" = --regressions ]; then
  status=0
  for t in $targets; do
    dir=tests/fuzz/regressions/$t
    [ -d "$dir" ] || continue
    for f in "$dir"/*; do
      if "$BUILD/${t}_fuzz" "${common[@]}" "$f" > "$BUILD/logs/regression-$t-$(basename "$f").log" 2>&1; then
        echo "pass  $t/$(basename "$f")"
      else
        echo "FAIL  $t/$(basename "$f")  (log: $BUILD/logs/regression-$t-$(basename "$f").log)"
        status=1
      fi
    done
  done
  exit $status
fi

printf '%-14s %10s %12s %8s %s\n' target seconds executions exec/s result
status=0
for t in $targets; do
  corpus=$BUILD/corpus/$t
  mkdir -p "$corpus"
  dict=()
  case $t in
    http1|forward) dict=(-dict=tests/fuzz/http.dict) ;;
    http2) dict=(-dict=tests/fuzz/http2.dict) ;;
  esac
  log=$BUILD/logs/$t.log
  result=pass
  if ! "$BUILD/${t}_fuzz" "${common[@]}" ${keep_going[@]+"${keep_going[@]}"} ${dict[@]+"${dict[@]}"} \
      -max_total_time="$SECONDS_EACH" \
      -artifact_prefix="$BUILD/artifacts/$t-" "$corpus" "tests/fuzz/corpus/$t" > "$log" 2>&1; then
    result="FAIL (log: $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ -n "${FUZZ_KEEP_GOING:-}" ]; then
    # The fork mode's parent reports "#RUNS: cov: ... exec/s: N ... time: Ss".
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
    runs=$(echo "$last" | sed -n 's/^#\([0-9]*\):.*/\1/p')
    rate=$(echo "$last" | sed -n 's/.*exec\/s:\{0,1\} \([0-9]*\).*/\1/p')
    took=$(echo "$last" | sed -n 's/.*time: \([0-9]*\)s.*/\1/p')
    found=$(ls "$BUILD/artifacts/" 2>/dev/null | grep -c "^$t-" || true)
    [ "$found" -gt 0 ] && { result="FAIL ($found inputs in $BUILD/artifacts/)"; status=1; }
  fi
  printf '%-14s %10s %12s %8s %s\n' "$t" "${took:-?}" "${runs:-?}" "${rate:-?}" "$result"
done
exit $status
