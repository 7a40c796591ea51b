#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "platform/file.h"
#include "grf/grf.h"
#include "grf/internal.h"
#include "grf/grf_testutil.h"

namespace grf {
namespace {

using ::testing::ElementsAre;
using testing::RawArchive;
using ::testing::StartsWith;
using Files = std::map<std::string, std::string>;

// "유저인터페이스" as Latin-1 text, one character per CP949 byte.
const std::string kMojibake =
    "data\\\u00C0\u00AF\u00C0\u00FA\u00C0\u00CE\u00C5\u00CD\u00C6\u00E4\u00C0\u00CC\u00BD\u00BA";

class WriterTest : public ::testing::Test {
 protected:
  // Name → content of every entry, read back through the reader.
  Files Contents(const std::string& path) {
    auto a = Open(path);
    EXPECT_TRUE(a) << a.error().Message();
    Files out;
    if (!a) return out;
    for (const Entry& e : a->Entries()) {
      auto r = a->Read(e);
      EXPECT_TRUE(r) << e.Name << ": " << r.error().Message();
      out[e.Name] = r.value_or("<error>");
    }
    return out;
  }

  testutil::TempDir dir_{"grf_writer"};
  std::string path_ = dir_ / "local.grf";
};

TEST_F(WriterTest, EmptyArchiveLayout) {
  testing::WriteGRF(path_, {});
  const std::string b = testing::ReadAll(path_);
  ASSERT_GE(b.size(), 46u + 8u);
  EXPECT_EQ(b.substr(0, 16), std::string("Master of Magic\0", 16));
  EXPECT_EQ(b.substr(16, 14), std::string(14, '\0'));
  EXPECT_EQ(le32(&b[30]), 0u);  // table position
  EXPECT_EQ(le32(&b[34]), 0u);  // count bias
  EXPECT_EQ(le32(&b[38]), 7u);  // stored count
  EXPECT_EQ(le32(&b[42]), 0x200u);
  EXPECT_EQ(le32(&b[46 + 4]), 0u);  // uncompressed table length
  EXPECT_EQ(b.size(), 46u + 8u + le32(&b[46]));
  auto a = Open(path_);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->Entries().empty());
}

TEST_F(WriterTest, SameKeyReplacesAndTableIsInKeyOrder) {
  testing::WriteGRF(
      path_,
      {{"data/Foo.txt", "first"}, {"b.txt", "b"}, {"DATA\\foo.txt", "second"}, {"A.txt", "a"}});
  auto a = Open(path_);
  ASSERT_TRUE(a);
  std::vector<std::string> names;
  for (const auto& e : a->Entries()) names.push_back(e.Name);
  EXPECT_THAT(names, ElementsAre("A.txt", "b.txt", "DATA\\foo.txt"));
  const Entry& foo = a->Entries()[2];
  EXPECT_EQ(a->Read(foo).value(), "second");
  EXPECT_EQ(foo.Flags, kFlagFile);
  EXPECT_EQ(foo.AlignedSize, foo.CompressedSize);
  // The first data stays in the file, unreferenced, ahead of the replacement.
  EXPECT_GT(detail::Access::Offset(foo), 0u);
  EXPECT_EQ(detail::Access::ReadRaw(*a, foo).value(), testing::Deflate("second"));
}

TEST_F(WriterTest, KeysAndNameEncoding) {
  EXPECT_EQ(Key("Data/Texture/ÄÖ.BMP"), "data\\texture\\äö.bmp");
  EXPECT_EQ(Key("ΑΒΓ/İ"), "αβγ\\i");
  EXPECT_EQ(Key("bad\xFF"), "bad\uFFFD");

  EXPECT_EQ(EncodeName("data\\유저인터페이스").value(),
            "data\\\xC0\xAF\xC0\xFA\xC0\xCE\xC5\xCD\xC6\xE4\xC0\xCC\xBD\xBA");
  EXPECT_EQ(EncodeName(kMojibake).value(), EncodeName("data\\유저인터페이스").value());
  for (std::string_view bad :
       {std::string_view("data\\\u0627.txt"), std::string_view("\u00FF\u00FF"),
        std::string_view("bad\xFF"), std::string_view("a\0b", 3)}) {
    auto r = EncodeName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "name cannot be encoded as CP949");
  }
}

TEST_F(WriterTest, UnencodableNameFailsClose) {
  platform::File fd = platform::Open(path_, platform::Mode::kCreate).value();
  Writer w = NewWriter(fd).value();
  ASSERT_TRUE(w.Add("data/\u0627.txt", "x"));
  auto st = w.Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "data\\\u0627.txt: name cannot be encoded as CP949");
}

TEST_F(WriterTest, WriteErrorIsSticky) {
  platform::File fd = platform::Open(path_, platform::Mode::kCreate).value();
  Writer w = NewWriter(fd).value();
  ASSERT_TRUE(w.Add("a", "a"));
  // From now on every write fails with "no space left on device".
  fd = platform::Open("/dev/full", platform::Mode::kReadWrite).value();
  auto first = w.Add("b", "b");
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), ::testing::HasSubstr("no space left on device"));
  for (auto st : {w.Add("c", "c"), w.Close()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), first.error().Message());
  }
}

TEST_F(WriterTest, RefusesToReachFourGiB) {
  platform::File fd = platform::Open(path_, platform::Mode::kCreate).value();
  Writer w = NewWriter(fd).value();
  detail::Access::Pos(w) = 0xFFFFFFFF - 4;  // as if almost 4 GiB had been written
  auto st = w.Add("big.bin", std::string(64, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "big.bin: archive would reach 4 GiB, more than a GRF archive can hold");
  EXPECT_EQ(fd.Size().value(), 46u) << "nothing may be written past the limit";
}

// The writer keeps to the table bound that the reader holds every archive to, so the launcher
// never writes an archive it cannot open again. The patch bounds are not the writer's: the
// launcher's own archive grows past them as patches add files.
TEST_F(WriterTest, TableStaysWithinWhatTheReaderTakes) {
  struct Case {
    const char* what;
    size_t records;
    size_t nameLen;
    bool fits;
  } cases[] = {
      {"more records than a patch may hold", kPatchLimits.records + 1, 8, true},
      {"one record of the longest name", 1, kMaxRecordSize - 18, true},
      {"one record of a longer name", 1, kMaxRecordSize - 17, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::File fd = platform::Open(path_, platform::Mode::kCreate).value();
    Writer w = NewWriter(fd).value();
    for (size_t i = 0; i < c.records; i++) {
      std::string name = std::to_string(i);
      name.insert(0, c.nameLen - name.size(), 'n');
      detail::Access::Record(w, name, 0, 0, 0);
    }
    auto st = w.Close();
    ASSERT_TRUE(fd.Close());
    if (!c.fits) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), StartsWith("file table too large for a GRF archive: "));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    auto a = Open(path_);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Entries().size(), c.records);
  }
}

// ---- Merge ----

// The archive patches merge into may hold more records than a patch may: a merge past the
// patch bound goes through and the archive opens again, while a patch that size is refused.
TEST_F(WriterTest, MergeGrowsPastThePatchBound) {
  {
    platform::File fd = platform::Open(path_, platform::Mode::kCreate).value();
    Writer w = NewWriter(fd).value();
    for (uint32_t i = 0; i < kPatchLimits.records; i++)
      detail::Access::Record(w, "data\\" + std::to_string(i), 0, 0, 0);
    ASSERT_TRUE(w.Close());
    ASSERT_TRUE(fd.Close());
  }
  ASSERT_TRUE(Merge(path_, {{"data/new.txt", "new"}}, {}));
  auto a = Open(path_);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Entries().size(), kPatchLimits.records + 1);
  auto asPatch = Open(path_, kPatchLimits);
  ASSERT_FALSE(asPatch);
  EXPECT_EQ(asPatch.error().Message(),
            fmt::format("GRF table of {} records, more than the {} the launcher reads",
                        kPatchLimits.records + 1, kPatchLimits.records));
}

TEST_F(WriterTest, MergeCreatesReplacesAndDeletes) {
  // No archive yet: the merge creates one with just the files.
  ASSERT_TRUE(Merge(path_, {{"data/a.txt", "a"}, {"data/Texture/B.BMP", "b"}}, {"nothing/here"}));
  EXPECT_EQ(Contents(path_), (Files{{"data\\a.txt", "a"}, {"data\\Texture\\B.BMP", "b"}}));

  ASSERT_TRUE(Merge(path_, {{"data/texture/b.bmp", "new b"}, {"data/c.txt", "c"}}, {"DATA/A.TXT"}));
  EXPECT_EQ(Contents(path_), (Files{{"data\\texture\\b.bmp", "new b"}, {"data\\c.txt", "c"}}));
  EXPECT_FALSE(platform::Exists(path_ + ".tmp"));
}

TEST_F(WriterTest, MergeCopiesStoredBytesFromEitherVersion) {
  for (uint32_t version : {0x200u, 0x300u}) {
    RawArchive raw;
    raw.version = version;
    // Stored at level 1 with a gap, an odd AlignedSize and a duplicate key: a merge must copy
    // the stored bytes as they are, never recompress them.
    raw.AddFile("keep\\one.txt", std::string(5000, '1'));
    raw.data.emplace_back(raw.data.back().first + raw.data.back().second.size() + 7,
                          testing::Deflate("two two", 1));
    raw.records.push_back({"keep/TWO.txt", uint32_t(raw.data.back().second.size()), 999, 7, 1,
                           raw.data.back().first});
    raw.AddFile("gone.txt", "gone");
    raw.AddFile("KEEP\\two.txt", "latest two");  // same key, later in the table: it wins
    const std::string twoStored = raw.data.back().second;
    raw.AddFile("dir", "", 0);
    raw.WriteTo(path_);

    ASSERT_TRUE(Merge(path_, {{"new.txt", "new"}}, {"GONE.TXT"})) << version;
    const std::string b = testing::ReadAll(path_);
    EXPECT_EQ(le32(&b[42]), 0x200u);
    EXPECT_EQ(Contents(path_), (Files{{"keep\\one.txt", std::string(5000, '1')},
                                      {"KEEP\\two.txt", "latest two"},
                                      {"new.txt", "new"}}));
    auto a = Open(path_);
    for (const auto& e : a->Entries()) {
      EXPECT_EQ(e.AlignedSize, e.CompressedSize);
      if (e.Name == "KEEP\\two.txt") {
        EXPECT_EQ(detail::Access::ReadRaw(*a, e).value(), twoStored);
      }
    }
  }
}

TEST_F(WriterTest, EncryptedEntryStopsMergeUnlessDropped) {
  for (uint8_t flags : {0x03, 0x05}) {
    RawArchive raw;
    raw.AddFile("plain.txt", "p");
    raw.AddFile("data\\Secret.bin", "s", flags);
    raw.WriteTo(path_);
    const std::string before = testing::ReadAll(path_);

    auto st = Merge(path_, {{"x.txt", "x"}}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "data\\Secret.bin: encrypted entries are not supported");
    EXPECT_EQ(testing::ReadAll(path_), before);
    EXPECT_FALSE(platform::Exists(path_ + ".tmp"));

    ASSERT_TRUE(Merge(path_, {}, {"data/secret.BIN"}));
    EXPECT_EQ(Contents(path_), (Files{{"plain.txt", "p"}}));
    raw.WriteTo(path_);
    ASSERT_TRUE(Merge(path_, {{"DATA/secret.bin", "replaced"}}, {}));
    EXPECT_EQ(Contents(path_), (Files{{"plain.txt", "p"}, {"DATA\\secret.bin", "replaced"}}));
  }
}

TEST_F(WriterTest, FailedMergeLeavesOldArchive) {
  ASSERT_TRUE(Merge(path_, {{"a.txt", "a"}}, {}));
  const std::string before = testing::ReadAll(path_);

  struct Case {
    const char* what;
    Files files;
    std::string want;
  } cases[] = {
      {"unencodable name",
       {{"data/\u0627.txt", "x"}},
       "data\\\u0627.txt: name cannot be encoded as CP949"},
  };
  for (const auto& c : cases) {
    auto st = Merge(path_, c.files, {});
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(testing::ReadAll(path_), before) << c.what;
    EXPECT_FALSE(platform::Exists(path_ + ".tmp")) << c.what;
  }

  // A damaged old archive is reported with the reader's message and left alone.
  RawArchive raw;
  raw.AddFile("a", "a");
  raw.records[0].csize = 1 << 20;  // runs past the end of the file
  raw.WriteTo(path_);
  const std::string damaged = testing::ReadAll(path_);
  auto st = Merge(path_, {{"b", "b"}}, {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("a: read "));
  EXPECT_EQ(testing::ReadAll(path_), damaged);
  ASSERT_TRUE(platform::WriteFile(
      path_, "garbage that is no archive at all, long enough for a header....."));
  EXPECT_EQ(Merge(path_, {{"b", "b"}}, {}).error().Message(), "not a GRF file");
  EXPECT_FALSE(platform::Exists(path_ + ".tmp"));
}

TEST_F(WriterTest, MergeRefusesToReachFourGiB) {
  // Two adjacent 2 GiB entries in a sparse 0x300 archive: together they cannot fit a 0x200
  // archive, and the merge must say so before copying anything.
  RawArchive raw;
  raw.version = 0x300;
  raw.records.push_back({"half1", 0x80000000u, 0x80000000u, 1, 1, 0});
  raw.records.push_back({"half2", 0x80000000u, 0x80000000u, 1, 1, 0x80000000u});
  raw.data.emplace_back(0xFFFFFFFFu, "x");  // makes the file long enough
  raw.WriteTo(path_);
  // A second name for the archive tells afterwards whether the name still holds the same file.
  const std::string before = dir_ / "before.grf";
  ASSERT_TRUE(platform::Link(path_, before));
  const uint64_t size1 = platform::Stat(path_).value().size;
  const auto t1 = std::filesystem::last_write_time(path_);

  auto st = Merge(path_, {{"new", "n"}}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "half1: archive would reach 4 GiB, more than a GRF archive can hold");
  EXPECT_TRUE(std::filesystem::equivalent(path_, before));
  EXPECT_EQ(platform::Stat(path_).value().size, size1);
  EXPECT_EQ(std::filesystem::last_write_time(path_), t1);
  EXPECT_FALSE(platform::Exists(path_ + ".tmp"));
}

TEST_F(WriterTest, LatinOneNameComesBackInHangul) {
  ASSERT_TRUE(Merge(path_, {{kMojibake, "ui"}}, {}));
  EXPECT_EQ(Contents(path_), (Files{{"data\\유저인터페이스", "ui"}}));
}

}  // namespace
}  // namespace grf
