// Test helpers for the patch run: ZIP and GRF fixtures, SHA-256 and a test configuration, beside
// the toolkit's folders, files and patch server that the patcher's tests use by these names.
#pragma once

#include <zip.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "grf/grf_testutil.h"
#include "patcher/patcher.h"
#include "platform/crypto.h"
#include "testutil/files_testutil.h"
#include "testutil/server_testutil.h"

namespace patcher::testing {

using ::grf::testing::WriteGRF;
using ::testutil::FileServer;
using ::testutil::ReadAll;
using ::testutil::Snapshot;
using ::testutil::TempDir;
using ::testutil::WriteAll;

inline std::string Sha256Hex(std::string_view data) { return base::Hex(platform::Sha256Sum(data)); }

struct ZipEntry {
  std::string name;  // stored as given, backslashes included
  std::string content;
  bool dir = false;
  time_t mtime = 0;    // 0: libzip's default (now)
  bool store = false;  // no compression
};

inline ZipEntry ZFile(std::string name, std::string content, time_t mtime = 0) {
  ZipEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.mtime = mtime;
  return e;
}
inline ZipEntry ZDir(std::string name) {
  ZipEntry e;
  e.name = std::move(name);
  e.dir = true;
  return e;
}

// The configuration the tests need; the other fields stay empty.
inline Config TestConfig(std::string dir, std::string server = "", std::string exe = "") {
  Config c;
  c.Dir = std::move(dir);
  c.Server = std::move(server);
  c.Exe = std::move(exe);
  return c;
}

// Writes a ZIP archive with libzip; throws on failure (fixtures only).
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
      if (idx >= 0 && e.store) zip_set_file_compression(za, idx, ZIP_CM_STORE, 0);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    if (e.mtime != 0) zip_file_set_mtime(za, idx, e.mtime, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

inline std::string WriteGRFBytes(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir d("grf_fixture");
  WriteGRF(d.path + "/x.grf", files);
  return ReadAll(d.path + "/x.grf");
}

}  // namespace patcher::testing
