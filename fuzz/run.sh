#!/bin/sh
# Builds the library-reader fuzz target with clang (libFuzzer, ASan, UBSan)
# and runs it for a bounded time: fuzz/run.sh [seconds] (default 60).
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
B="$SRC/build/fuzz"
SECS=${1:-60}
cmake -S "$SRC" -B "$B" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON -DZEM_TESTS=OFF -DZEM_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link > /dev/null
cmake --build "$B" -j8 --target zem_idr_obj
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$SRC/incl" \
  "$SRC/fuzz/olib_fuzz.cpp" "$B/libzem_idr_obj.a" "$B/libzem_util.a" "$B/libzem_emi.a" "$B/libzem_plat.a" \
  -o "$B/olib_fuzz"
mkdir -p "$B/corpus"
# Seeds: the test fixtures, assembled where needed.
python3 - "$SRC/tests/idr.obj/data/golden_m.hex" "$B/corpus/golden.ido" <<'PY'
import sys
t = open(sys.argv[1]).read()
open(sys.argv[2], 'wb').write(bytes(int(x, 16) for l in t.splitlines() for x in l.split('#')[0].split()))
PY
"$B/olib_fuzz" -max_total_time="$SECS" -rss_limit_mb=2048 "$B/corpus"
