// What a signed manifest adds to a run: FetchManifest of a build without keys against one with
// keys, over loopback from an in-process server, for a manifest of about 50 KiB (a server with
// a few hundred patches and their notes).
//
//   signed_fetch_bench [--rounds N] [--write-to FOLDER --server URL]
//
// --write-to writes the manifest and its signature into FOLDER and --server fetches them from
// URL (a patch server serving that folder, such as nginx) instead of the in-process server.
// Each figure is the median of N rounds (default 100) in a folder that already keeps the
// manifest's version, as every run after the first of a release does; the difference is the
// signature's own request and its check, against the 5 ms they may add.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "minisig/minisig.h"
#include "minisig/minisig_testutil.h"
#include "median.h"
#include "patcher/patcher.h"
#include "patcher/signedmanifest.h"
#include "testutil/files_testutil.h"
#include "testutil/server_testutil.h"

namespace {

std::string manifestOfAbout64KiB() {
  std::string patches;
  for (int id = 1; id <= 200; id++) {
    if (id > 1) patches += ",";
    patches += fmt::format(
        R"({{"id":{0},"name":"Patch {0}","notes":"Balance changes and fixes of week {0}.",)"
        R"("file":"p{0:04}.grf","sha256":"{1}","size":{2},"files":12,)"
        R"("deletes":["data/old{0}.txt"],"created":"2026-01-01T10:00:00Z"}})",
        id, std::string(64, 'a' + id % 6), 100000 + id);
  }
  return fmt::format(R"({{"version":42,"game_exe":"ragnarok.exe","patches":[{}]}})", patches);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  std::string writeTo, server;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--write-to") == 0) writeTo = argv[++i];
    if (std::strcmp(argv[i], "--server") == 0) server = argv[++i];
  }
  namespace td = minisig::testdata;
  const std::string manifest = manifestOfAbout64KiB();
  auto key = minisig::ParseSecretKey(td::kKeyA, "");
  auto sig = minisig::Sign(manifest, *key, {.trusted_comment = "bench"});
  if (!key || !sig) return 1;

  // As nginx answers on a kept connection. Without it the test server's separate header and
  // body writes wait for the client's delayed acknowledgement, 40 ms on every other request;
  // set before the socket is bound, which the accepted connections inherit it from.
  httplib::Server srv;
  srv.set_tcp_nodelay(true);
  srv.Get("/manifest.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(manifest, "application/json");
  });
  srv.Get(std::string("/") + patcher::kSignatureDocument,
          [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(*sig, "application/octet-stream");
          });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  testutil::TempDir dir("signed-fetch-bench");
  if (!writeTo.empty()) {
    testutil::WriteAll(writeTo + "/manifest.json", manifest);
    testutil::WriteAll(writeTo + "/" + patcher::kSignatureDocument, *sig);
  }

  patcher::Config plain;
  plain.Dir = dir.path;
  plain.Server = server.empty() ? fmt::format("http://127.0.0.1:{}/", port) : server;
  patcher::Config withKeys = plain;
  withKeys.ManifestKeys =
      *minisig::ParsePublicKeys(std::string(td::kPubC) + "," + std::string(td::kPubA));
  auto unsignedClient = patcher::Client::New(plain);
  auto signedClient = patcher::Client::New(withKeys);

  auto fetch = [](const patcher::Client& c) {
    auto m = patcher::FetchManifest(c, base::Context::Background());
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().Message().c_str());
      std::exit(1);
    }
  };
  fetch(*signedClient);  // keeps the version, as the first run of a release does
  double plainMs = bench::MedianMs(rounds, [&] { fetch(*unsignedClient); });
  double signedMs = bench::MedianMs(rounds, [&] { fetch(*signedClient); });
  std::printf("manifest %zu KiB: unsigned %.3f ms, signed %.3f ms, added %.3f ms\n",
              manifest.size() >> 10, plainMs, signedMs, signedMs - plainMs);
  srv.stop();
  listener.join();
  const bool ok = signedMs - plainMs < 5.0;
  std::printf("target: a signed manifest adds < 5 ms: %s\n", ok ? "met" : "NOT MET");
  return ok ? 0 : 1;
}
