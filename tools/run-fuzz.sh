#!/usr/bin/env bash
# Fuzzes every target in fuzz/ for a bounded time under ASan and UBSan, in a
# clang build of its own (build-fuzz). A crash, leak, time-out or broken check
# fails the run and prints the input (base64) so it can be kept as a regression
# file under fuzz/regressions/<target>/.
# usage: tools/run-fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash tools/setup-deps.sh
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DN64_FUZZ=ON -DN64_BUILD_TESTS=OFF -DN64_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Largest input per target: a few entries' archive (for both archive targets), some dozen
# entries for the 7z writer, a settings file, one header plus a byte, a cart answering a
# whole FLASHRAM read, a catalog of some dozen games, a patch of a few hundred records for
# the fuzz target's 64 KiB image.
declare -A max_len=([archive]=32768 [sevenzip]=32768 [sevenzip_writer]=4096 [settings]=16384 [header]=80 [cart_link]=110000 [catalog]=16384 [patch]=16384)
# Keep equal to the replay driver's limit (fuzz/replay_main.cpp).
malloc_limit_mb=256
failed=()
for t in archive sevenzip sevenzip_writer settings header cart_link catalog patch; do
  corpus="$build/fuzz/corpus/$t"
  artifacts="$build/fuzz/artifacts/$t"
  log="$build/fuzz/$t.log"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  inputs=("$corpus")
  [ -d "$build/fuzz/seeds/$t" ] && inputs+=("$build/fuzz/seeds/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  echo "== fuzz_$t: ${seconds}s"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb="$malloc_limit_mb" -max_len="${max_len[$t]}" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${dict[@]}" "${inputs[@]}" >"$log" 2>&1; then
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$log" | sed 's/^/   /'
    grep -E "^Done|cov:" "$log" | tail -1 | sed 's/^/   /'
  else
    failed+=("$t")
    echo "!! fuzz_$t failed; the end of its log:"
    tail -n 60 "$log"
    for f in "$artifacts"/*; do
      [ -f "$f" ] || continue
      echo "!! input $(basename "$f") ($(stat -c %s "$f") bytes), base64:"
      base64 -w 76 "$f"
    done
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing found nothing"
