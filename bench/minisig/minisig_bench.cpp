// What checking the manifest's signature costs a run, against the 5 ms it may add.
//
//   minisig_bench [--rounds N]
//
// For manifests of 4 KiB, 64 KiB and 1 MiB (a large server's is tens of KiB): reading the
// build's keys, then Verify of a prehashed and of a legacy signature, each the median of N
// rounds (default 200). The signature's own request is one more small GET on the connection the
// manifest used; the whole-program figure comes from bench/mirrors.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "median.h"
#include "minisig/minisig.h"
#include "minisig/minisig_testutil.h"

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[++i]);
  }
  namespace td = minisig::testdata;
  auto key = minisig::ParseSecretKey(td::kKeyA, "");
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().Message().c_str());
    return 1;
  }
  const std::string keyList = std::string(td::kPubC) + "," + std::string(td::kPubA);
  std::printf("%-10s %-10s %12s %12s\n", "manifest", "form", "keys ms", "verify ms");
  bool ok = true;
  for (size_t size : {size_t(4) << 10, size_t(64) << 10, size_t(1) << 20}) {
    std::string manifest(size, 'x');
    for (size_t i = 0; i < size; i++) manifest[i] = static_cast<char>('a' + i * 7919 % 26);
    for (auto form : {minisig::Form::kPrehashed, minisig::Form::kLegacy}) {
      auto sig = minisig::Sign(manifest, *key, {.trusted_comment = "bench", .form = form});
      if (!sig) return 1;
      std::vector<minisig::PublicKey> keys;
      double parse = bench::MedianMs(rounds, [&] { keys = *minisig::ParsePublicKeys(keyList); });
      double verify = bench::MedianMs(rounds, [&] {
        if (!minisig::Verify(manifest, *sig, keys)) std::abort();
      });
      std::printf("%7zu KiB %-10s %12.4f %12.4f\n", size >> 10,
                  form == minisig::Form::kPrehashed ? "prehashed" : "legacy", parse, verify);
      // The 1 MiB row is there to show the cost grows with the manifest; a large server's
      // manifest is tens of KiB, which is what the target is about.
      if (size <= (size_t(64) << 10)) ok = ok && parse + verify < 5.0;
    }
  }
  std::printf("target: keys + verify < 5 ms up to 64 KiB: %s\n", ok ? "met" : "NOT MET");
  return ok ? 0 : 1;
}
