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
cmake --build "$B" -j8 --target zem_idr zem_rfc
# The request target also needs the RFC layer.
RFC=""
[ "$T" = rfcreq ] && RFC="$B/libzem_rfc.a"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$SRC/incl" \
  "$SRC/fuzz/${T}_fuzz.cpp" $RFC "$B/libzem_idr.a" "$B/libzem_idr_obj.a" "$B/libzem_util.a" "$B/libzem_emi.a" \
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
rfcreq)
  # Request frames and bodies of the wire tests, and argument texts of the codec vectors.
  python3 - "$SRC/tests/idr/codec/vectors.txt" "$B/corpus-$T" <<'PY'
import sys, os, binascii
out = sys.argv[2]
def frame(head, body):
    h = head.encode() + b';'
    return b'!RFC!,%08d;' % (len(h) + len(body) + 1) + h + body + b'\x00'
seeds = [b'\x01' + b'0bdemo,add,0,u,a3a4', b'\x01' + b'1mmod,fn,0,joe,a5l2,hi',
         b'\x00' + frame('7,,0,request,rfc,alpha:4000', b'0bdemo,add,0,u,a3a4')]
for line in open(sys.argv[1], encoding='latin-1'):
    line = line.rstrip('\n')
    if line.startswith('t '):
        arg = line[2:].encode('latin-1')
    elif line.startswith('x '):
        arg = binascii.unhexlify(line[2:].strip())
    else:
        continue
    seeds.append(b'\x01' + b'0pm,f,0,u,' + arg)
    seeds.append(b'\x00' + frame('9,,0,request,rfc,h:1', b'0pm,f,0,u,' + arg))
for i, s in enumerate(seeds):
    open(os.path.join(out, 'r%d' % i), 'wb').write(s)
PY
  ;;
esac
# The request reader warns on standard error about old-style bodies: the
# target's own stderr is closed (libFuzzer still reports failures).
QUIET=""
[ "$T" = rfcreq ] && QUIET="-close_fd_mask=2"
"$B/${T}_fuzz" -max_total_time="$SECS" -rss_limit_mb=2048 $QUIET -artifact_prefix="$B/" "$B/corpus-$T"
