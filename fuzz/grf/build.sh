#!/usr/bin/env bash
# Builds the GRF libFuzzer target with clang, AddressSanitizer and UBSan into build-fuzz/.
#
#   fuzz/grf/build.sh
#   mkdir -p build-fuzz/corpus
#   build-fuzz/grf_fuzz -max_total_time=600 -rss_limit_mb=2048 -timeout=10 build-fuzz/corpus fuzz/grf/corpus
#
# New inputs land in build-fuzz/corpus; copy the few worth keeping into fuzz/grf/corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OUT:-$root/build-fuzz}
cxx=${CXX:-clang++}
if ! command -v "$cxx" >/dev/null; then
  echo "build.sh: $cxx not found (scripts/setup installs clang)" >&2
  exit 1
fi
mkdir -p "$out"

srcs=()
for f in "$root"/src/grf/*.cpp; do
  [[ $f == *_test.cpp ]] || srcs+=("$f")
done
srcs+=("$root/src/base/error.cpp" "$root/src/base/file.cpp" "$root/src/platform/posix/cp949.cpp"
       "$root/fuzz/grf/grf_fuzz.cpp")

# compat/ stands in for <expected>, which clang 14 cannot compile from libstdc++ 12.
"$cxx" -std=gnu++2b -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -isystem "$root/fuzz/grf/compat" -I "$root/src" \
  "${srcs[@]}" -lfmt -lz -o "$out/grf_fuzz"
echo "built $out/grf_fuzz"
