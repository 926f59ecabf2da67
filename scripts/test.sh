#!/usr/bin/env bash
# Set-up, build, check the sources' formatting, run every test on the release build and
# again on the ASan+UBSan build, the thread hand-over tests on the TSan build, each fuzz target
# briefly and each benchmark once. It starts no service of its own: the tests start what they
# need (Avahi and D-Bus in network namespaces of their own, test servers on loopback) and stop
# it. Checks at the end that the tests left no lock or log file in the temporary folder and
# that the machine's services are as they were before set-up. Exits non-zero on any failure.
# Safe to re-run.
#   FUZZ_SECONDS (default 10) bounds each fuzz target's run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
logs="$root/build/test-logs"

services_before=$(mktemp)
trap 'rm -f "$services_before"' EXIT
"$root"/scripts/machine-services.sh >"$services_before"
"$root"/scripts/setup.sh || exit 1
"$root"/scripts/build.sh asan || exit 1
"$root"/scripts/build.sh tsan || exit 1
"$root"/scripts/build.sh fuzz || exit 1
mkdir -p "$logs"

failed=0
total_pass=0
total_fail=0

# The tests run with a temporary folder of the suite's own, standing for the system's: every
# test program keeps its lock files (WYQ_*) and logs in a folder of its own and removes it, so
# after the suite this folder must hold none of them.
suite_tmp=$(mktemp -d)
export TMPDIR=$suite_tmp

echo "== format (.clang-format over every tracked C/C++ source)"
if "$root"/scripts/check-format.sh; then
  total_pass=$((total_pass + 1))
else
  total_fail=$((total_fail + 1)); failed=1
fi
run_ctest() {
  local kind=$1
  shift
  echo "== ctest ($kind)"
  ctest --test-dir "$root/build/$kind" --parallel "$(nproc)" --output-on-failure "$@" \
        2>&1 | tee "$logs/ctest-$kind.log"
  local rc=${PIPESTATUS[0]}
  local line pass fail
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/ctest-$kind.log" | tail -1)
  if [ -n "$line" ]; then
    fail=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    pass=$(( $(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line") - fail ))
    total_pass=$((total_pass + pass)); total_fail=$((total_fail + fail))
  fi
  [ "$rc" -eq 0 ] || failed=1
}
run_ctest release
run_ctest asan
# ThreadSanitizer: the code that hands data between threads (queues, rings, pools,
# messages, receivers, discovery clients, the Quorvex port over its slice workers), the
# worker's event output, its standard error and runs, and its run on the real runtime. The
# slow-encoder run is left out: it measures the worker's resident memory, which the thread
# sanitizer's own history grows by hundreds of MiB (it runs on the release and ASan builds).
run_ctest tsan -R "${TSAN_TESTS:-Queue|Ring|Pool|Block|NetworkMessage|Tcp|Udp|Quic|Receiver|Capture|Finder|Plugin|QueryClient|ListClient|RelayRun|RelaySync|WorkerEventOutput|WorkerStandardError|RuntimeRelay|QuorvexPort}" \
  -E "^SlowEncoder\."

echo "== temporary files left by the tests"
left=$(find "$suite_tmp" -maxdepth 1 \( -name 'WYQ_*' -o -name 'qiv_log_*' \) -printf '%f\n' | sort)
if [ -z "$left" ]; then
  echo "tmp: no lock or log file left in the temporary folder"
  total_pass=$((total_pass + 1))
else
  echo "tmp: FAILED, the tests left in the temporary folder:"; echo "$left"
  total_fail=$((total_fail + 1)); failed=1
fi

echo "== fuzz targets (${FUZZ_SECONDS:-10} s each)"
for fuzzer in $(find "$root/build/fuzz" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$fuzzer")
  corpus=$(find "$root/tests" -type d -path "*/corpus/$name" | head -1)
  work=$(mktemp -d)
  [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
  # An input that fails is written beside the log, not into the folder the script runs in.
  if "$fuzzer" -max_total_time="${FUZZ_SECONDS:-10}" -timeout=10 -rss_limit_mb=4096 \
       -print_final_stats=0 -artifact_prefix="$logs/$name-" "$work" >"$logs/$name.log" 2>&1; then
    echo "fuzz $name: ok"; total_pass=$((total_pass + 1))
  else
    echo "fuzz $name: FAILED (see $logs/$name.log)"; tail -30 "$logs/$name.log"
    total_fail=$((total_fail + 1)); failed=1
  fi
  rm -rf "$work"
done

echo "== benchmarks (smoke run)"
for bench in $(find "$root/build/release" -maxdepth 4 -type f -name 'bench_*' -perm -u+x | sort); do
  name=$(basename "$bench")
  if "$bench" --benchmark_min_time=0.01 >"$logs/$name.log" 2>&1; then
    echo "bench $name: ok"
  else
    echo "bench $name: FAILED (see $logs/$name.log)"; tail -30 "$logs/$name.log"; failed=1
  fi
done

echo "== the machine's services"
if changed=$("$root"/scripts/machine-services.sh --compare "$services_before"); then
  echo "services: as before set-up ($(tr '\n' ';' <"$services_before" | sed 's/;$//; s/;/; /g'))"
  total_pass=$((total_pass + 1))
else
  echo "services: FAILED, set-up or the tests changed the machine's services:"; echo "$changed"
  total_fail=$((total_fail + 1)); failed=1
fi

rm -rf "$suite_tmp"
echo "tests: $total_pass passed, $total_fail failed"
exit $failed
