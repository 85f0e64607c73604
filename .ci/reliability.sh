#!/usr/bin/env bash
# The short versions of the reliability runs that are not ctest tests: the loader's fuzz
# smoke (a few seconds per format, every saved reproducer replayed first) under ASan + UBSan.
# The hostile-file table, the fault tests, the short soak and the short HTTP load run in ctest
# with the other tests. Long runs: fuzz/run 600, bench/soak, bench/httpload.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
echo "== fuzz smoke: the picture loader, 3 s per format"
ORVANTA_FUZZ_BUILD=build-ci-fuzz ORVANTA_FUZZ_TIMEOUT=10 ORVANTA_FUZZ_SEED=1 \
    bash fuzz/run 3
echo "== reliability block passed in $(($(date +%s) - start)) s"
