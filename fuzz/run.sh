#!/bin/sh
# Builds one fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a
# bounded time: fuzz/run.sh TARGET [seconds] (default 60). TARGET is the name
# of a fuzz/TARGET_fuzz.cpp file.
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
B="$SRC/build/fuzz"
T=${1:?target}
SECS=${2:-60}
cmake -S "$SRC" -B "$B" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON -DZEM_TESTS=OFF -DZEM_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link > /dev/null
cmake --build "$B" -j8 --target zem_idr
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$SRC/incl" \
  "$SRC/fuzz/${T}_fuzz.cpp" "$B/libzem_idr.a" "$B/libzem_idr_obj.a" "$B/libzem_util.a" "$B/libzem_emi.a" \
  "$B/libzem_plat.a" -o "$B/${T}_fuzz"
mkdir -p "$B/corpus-$T"
# Seeds from the test fixtures.
case "$T" in
olib)
  python3 - "$SRC/tests/idr.obj/data/golden_m.hex" "$B/corpus-$T/golden.ido" <<'PY'
import sys
t = open(sys.argv[1]).read()
open(sys.argv[2], 'wb').write(bytes(int(x, 16) for l in t.splitlines() for x in l.split('#')[0].split()))
PY
  ;;
dform)
  python3 - "$SRC/tests/idr/codec/vectors.txt" "$B/corpus-$T" <<'PY'
import sys, os, binascii
n = 0
for line in open(sys.argv[1], encoding='latin-1'):
    line = line.rstrip('\n')
    if line.startswith('t '):
        seed = b'\x00' + line[2:].encode('latin-1')
    elif line.startswith('x '):
        seed = b'\x01' + binascii.unhexlify(line[2:].strip())
    else:
        continue
    n += 1
    open(os.path.join(sys.argv[2], 'v%d' % n), 'wb').write(seed)
PY
  ;;
esac
"$B/${T}_fuzz" -max_total_time="$SECS" -rss_limit_mb=2048 -artifact_prefix="$B/" "$B/corpus-$T"
