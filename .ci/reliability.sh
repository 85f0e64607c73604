#!/usr/bin/env bash
# The short versions of the reliability runs that are not ctest tests: the loader's fuzz
# smoke (a few seconds per format, every saved reproducer replayed first) under ASan + UBSan.
# The hostile-file table, the fault tests, the short soak and the short HTTP load run in ctest
# with the other tests. Long runs: fuzz/run --runs 1000000 (or fuzz/run 600), longruns/soak,
# longruns/httpload.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
# A fixed seed and number of runs: the same inputs on every machine, so the smoke does not fail
# by chance on a new finding (campaigns look for those); 30 s per format at most.
echo "== fuzz smoke: the picture loader, 500 runs per format"
ORVANTA_FUZZ_BUILD=build-ci-fuzz ORVANTA_FUZZ_TIMEOUT=10 ORVANTA_FUZZ_SEED=1 ORVANTA_FUZZ_RUNS=500 \
    bash fuzz/run 30
echo "== reliability block passed in $(($(date +%s) - start)) s"
