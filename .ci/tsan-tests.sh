#!/usr/bin/env bash
# The tests that run the picture decoder's thread and the publisher's workers, built with
# ThreadSanitizer. Qt itself is not
# built with it, so what Qt does inside is not seen; tests/tsan.supp says what is left out.
#   tsan-tests.sh [build-folder]   (default: build-ci-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-ci-tsan}
tests=(test_decoder test_displaydecoding test_displaywindow test_rotation test_publish)

cmake -S . -B "$dir" -DORVANTA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${tests[@]}"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp} \
    ctest --test-dir "$dir" --output-on-failure -j1 -R "^($(IFS='|'; echo "${tests[*]}"))\$"
