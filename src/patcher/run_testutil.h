// Test helpers for the patch run: temporary folders, ZIP and GRF fixtures, SHA-256, and a
// patch server on 127.0.0.1 that serves files from memory (with Range answers). Header-only
// so that the kill test program can use them too.
#pragma once

#include <zip.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/test_server.h"
#include "grf/grf.h"
#include "patcher/patcher.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace patcher::testing {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  explicit TempDir(const char* tag = "run_test") {
    // A fresh name each time, made by this process alone (create_directory fails on a taken one).
    std::random_device rd;
    for (int i = 0; i < 100 && path.empty(); i++) {
      fs::path t = fs::temp_directory_path() / (std::string(tag) + "." + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(t, ec)) path = t.string();
    }
    if (path.empty()) throw std::runtime_error("no temporary folder");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string Sha256Hex(std::string_view data) { return base::Hex(platform::Sha256Sum(data)); }

inline std::string ReadAll(const std::string& path) {
  return platform::ReadFile(path).value_or("");
}

inline void WriteAllTo(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  if (auto st = platform::WriteFile(path, data); !st)
    throw std::runtime_error(st.error().Message());
}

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

// Writes a GRF archive with the package's writer; throws on failure.
inline void WriteGRF(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  auto fd = platform::Open(path, platform::Mode::kCreate);
  if (!fd) throw std::runtime_error(fd.error().Message());
  auto w = grf::NewWriter(*fd);
  if (!w) throw std::runtime_error(w.error().Message());
  for (const auto& [name, content] : files) {
    if (auto st = w->Add(name, content); !st) throw std::runtime_error(st.error().Message());
  }
  if (auto st = w->Close(); !st) throw std::runtime_error(st.error().Message());
}

inline std::string WriteGRFBytes(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir d("grf_fixture");
  WriteGRF(d.path + "/x.grf", files);
  return ReadAll(d.path + "/x.grf");
}

// A patch server serving in-memory files at "/" + name, with Range answers from httplib.
class FileServer {
 public:
  FileServer() {
    s_.srv.set_keep_alive_max_count(1000);  // as a production server keeps its connections
    s_.srv.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.matches[1];
      std::string body;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(path);
        ports_.insert(req.remote_port);
        if (req.has_header("Range")) ranges_.push_back(req.get_header_value("Range"));
        auto it = files_.find(path);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
      }
      res.set_content(body, "application/octet-stream");
    });
    s_.Start();
  }
  void Put(const std::string& name, std::string body) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> Ranges() {
    std::lock_guard lk(mu_);
    return ranges_;
  }
  std::string URL() const { return s_.URL("/"); }
  // Connections that carried requests, told apart by the client's port.
  size_t Connections() {
    std::lock_guard lk(mu_);
    return ports_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
  std::vector<std::string> ranges_;
  std::set<int> ports_;
  base::testing::TestServer s_;  // last: stops before the maps its handler reads go away
};

// Every regular file under root, by relative path, with its content.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      out[fs::relative(e.path(), root).string()] = ReadAll(e.path().string());
  }
  return out;
}

}  // namespace patcher::testing
