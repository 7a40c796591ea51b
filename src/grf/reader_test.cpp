/*
 * Builds small archives with RawArchive, bends single fields of them, writes them to a temporary
 * path and checks what Open, Read and Stream make of the result. The tests share a fixture whose
 * one path is overwritten for each archive, so an archive has to be written before it is opened.
 * Malformed headers and tables must already fail in Open, while damage to one entry must surface
 * only when that entry is read. Expected error texts are compared whole, or by prefix where the
 * rest comes from a lower layer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/file.h"
#include "grf/grf.h"
#include "grf/internal.h"
#include "grf/grf_testutil.h"

namespace grf {
namespace {

using testing::Deflate;
using ::testing::HasSubstr;
using testing::RawArchive;
using ::testing::StartsWith;

class ReaderTest : public ::testing::Test {
 protected:
  // Maps each listed name to its inflated content, so a test can compare a whole archive in one
  // step. An entry that cannot be read fails the test and is also absent from the map.
  std::map<std::string, std::string> ReadAllEntries(const Archive& a) {
    std::map<std::string, std::string> out;
    for (const Entry& e : a.Entries()) {
      auto r = a.Read(e);
      // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function
      // with a result. The streamed r.error() is evaluated only when the check fails.
      EXPECT_TRUE(r) << e.Name << ": " << r.error().Message();
      if (r) out[e.Name] = *r;
    }
    return out;
  }

  // Must be declared before path_, whose initializer uses it; members are initialized in
  // declaration order.
  testutil::TempDir dir_{"grf_reader"};
  std::string path_ = dir_ / "a.grf";
};

TEST_F(ReaderTest, ReadsBothVersions) {
  for (uint32_t version : {0x200u, 0x300u}) {
    RawArchive raw;
    raw.version = version;
    raw.AddFile("data\\a.txt", "hello");
    raw.AddFile("data\\dir", "", 0x00);  // a directory: counted, never listed
    raw.AddFile("data\\b.txt", std::string(100000, 'b'));
    raw.WriteTo(path_);

    auto a = Open(path_);
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_EQ(a->Entries().size(), 2u);
    EXPECT_EQ(a->Entries()[0].Name, "data\\a.txt");
    EXPECT_EQ(a->Entries()[1].Size, 100000u);
    EXPECT_EQ(ReadAllEntries(*a),
              (std::map<std::string, std::string>{{"data\\a.txt", "hello"},
                                                  {"data\\b.txt", std::string(100000, 'b')}}));
    EXPECT_TRUE(a->Close());
  }
}

TEST_F(ReaderTest, TableShapesThatAreAccepted) {
  struct Case {
    const char* what;
    // Runs after the files were added, so a shape can reuse r.Records() and override just the part
    // it is about.
    std::function<void(RawArchive&)> shape;
    size_t entries;
  } cases[] = {
      {"count bias leaves no records",
       [](RawArchive& r) {
         // The number of records is the stored count minus the bias minus 7: here 12 - 5 - 7 = 0,
         // so the two records present are not listed.
         r.bias = 5;
         r.storedCount = 12;
       },
       0},
      {"fewer records than counted", [](RawArchive& r) { r.storedCount = 7 + 5; }, 2},
      {"records after the count are ignored", [](RawArchive& r) { r.storedCount = 7 + 1; }, 1},
      {"no records at all",
       [](RawArchive& r) {
         r.records.clear();
         r.data.clear();
       },
       0},
      {"table stream longer than its stated length",
       [](RawArchive& r) {
         // The junk is packed together with the records while ulen covers the records alone, so
         // the reader has to stop at the stated length instead of parsing what follows.
         r.table = r.Records() + "trailing junk";
         r.ulen = r.Records().size();
       },
       2},
  };
  for (const auto& c : cases) {
    RawArchive raw;
    raw.AddFile("one", "1");
    raw.AddFile("two", "2");
    c.shape(raw);
    raw.WriteTo(path_);
    auto a = Open(path_);
    ASSERT_TRUE(a) << c.what << ": " << a.error().Message();
    EXPECT_EQ(a->Entries().size(), c.entries) << c.what;
  }
}

TEST_F(ReaderTest, OpenFailures) {
  // Half of a valid zlib stream: it starts correctly, so the failure comes from its missing end
  // and not from its header.
  std::string trunc = Deflate("whatever records");
  trunc.resize(trunc.size() / 2);
  struct Case {
    const char* what;
    std::function<void(RawArchive&)> shape;
    std::string want;  // exact message, or a prefix ending in ": "
  } cases[] = {
      {"not a GRF", [](RawArchive& r) { r.magic = std::string("Master of Mayhem", 16); },
       "not a GRF file"},
      {"0x200 magic, version 0x300",
       [](RawArchive& r) {
         r.version = 0x300;
         // The explicit length 16 keeps the trailing zero byte, which a plain C string conversion
         // would drop. The magic is set by hand so that it disagrees with the version.
         r.magic = std::string("Master of Magic\0", 16);
       },
       "unsupported GRF version 0x300"},
      {"0x300 magic, version 0x200",
       [](RawArchive& r) { r.magic = std::string("Event Horizon\0\0\0", 16); },
       "unsupported GRF version 0x200"},
      {"count below zero",
       [](RawArchive& r) {
         // 11 - 5 - 7 = -1. The count must be treated as signed here, or it would wrap to a huge
         // number of records.
         r.bias = 5;
         r.storedCount = 11;
       },
       "corrupt GRF header (file count)"},
      {"table beyond the file",
       [](RawArchive& r) {
         r.tablePos = 1 << 20;
         r.writeTable = false;
       },
       "read table: "},
      {"compressed table longer than the file", [](RawArchive& r) { r.clen = 0xFFFFFFF0; },
       "read table: "},
      {"table is not zlib", [](RawArchive& r) { r.packed = "this is not zlib"; }, "table: zlib: "},
      {"table stream cut off", [&](RawArchive& r) { r.packed = trunc; }, "table: "},
      {"table shorter than stated",
       [](RawArchive& r) { r.ulen = static_cast<int64_t>(r.Records().size()) + 100; },
       "table: unexpected end of zlib stream"},
      // A table of a few bytes that declares it inflates to gigabytes, or to more than its
      // records can fill, is refused before anything is inflated.
      {"table declares 4 GiB",
       [](RawArchive& r) {
         // Exactly 32768 records, so the record bound still passes and the table bound has to
         // refuse. At 512 bytes a record the allowance would be 16777216 bytes; the 2097152 in the
         // message shows that a tighter overall cap applies to patches.
         r.storedCount = int64_t(kPatchLimits.records) + 7;
         r.ulen = 0xFFFFFFFF;
       },
       "table: 4294967295 bytes, more than the 2097152 the launcher reads for 32768 "
       "record(s)"},
      {"table declares more than its records need",
       [](RawArchive& r) { r.ulen = kMaxRecordSize + 1; },
       "table: 513 bytes, more than the 512 the launcher reads for 1 record(s)"},
      {"more records than the launcher reads",
       [](RawArchive& r) { r.storedCount = int64_t(kPatchLimits.records) + 1 + 7; },
       "GRF table of 32769 records, more than the 32768 the launcher reads"},
      {"empty table stream",
       [](RawArchive& r) {
         r.records.clear();
         r.packed = "x";
         r.clen = 0;
       },
       "table: "},
      {"record without its zero byte", [](RawArchive& r) { r.table = "name-without-end"; },
       "corrupt GRF table"},
      {"record cut short",
       [](RawArchive& r) { r.table = r.Records().substr(0, r.Records().size() - 1); },
       "corrupt GRF table"},
  };
  for (const auto& c : cases) {
    RawArchive raw;
    raw.AddFile("a", "1");
    c.shape(raw);
    raw.WriteTo(path_);
    // Taken before Open, so the comparison after the failure catches a descriptor that an error
    // path did not release.
    const int fds = testing::OpenFdCount();
    // As a patch is opened: the damage above reads the same under any bounds.
    auto a = Open(path_, kPatchLimits);
    ASSERT_FALSE(a) << c.what;
    // The trailing ": " in want selects the prefix comparison; a full message must therefore not
    // end that way.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(a.error().Message(), StartsWith(c.want)) << c.what;
    } else {
      EXPECT_EQ(a.error().Message(), c.want) << c.what;
    }
    EXPECT_EQ(testing::OpenFdCount(), fds) << c.what << ": a failed Open left a file open";
  }

  // 15 bytes, the magic without its zero byte: too short for the 46-byte header, so reading the
  // header fails before the magic is compared.
  ASSERT_TRUE(platform::WriteFile(path_, "Master of Magic"));
  EXPECT_THAT(Open(path_).error().Message(), StartsWith("read header: "));
  auto missing = Open(dir_ / "missing.grf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), platform::ErrNotExist));
}

TEST_F(ReaderTest, EntryReads) {
  const std::string content = "0123456789abcdef";
  std::string stream = Deflate(content);
  std::string damaged = stream;
  // The last four bytes of a zlib stream are its checksum, so all 16 content bytes still inflate
  // and only the final check can notice the damage.
  damaged[damaged.size() - 1] ^= 0x55;  // checksum
  // Leaves one of the four checksum bytes: the content is complete but the stream never ends.
  // Reaching Size is thus not enough for a read to succeed.
  std::string cut = stream.substr(0, stream.size() - 3);

  RawArchive raw;
  // Appends a record and its stored bytes directly behind the previous block, so positions never
  // overlap. An asize of 0 means the same as the stored length.
  auto add = [&](std::string name, std::string stored, uint32_t size, uint32_t asize = 0) {
    uint64_t at = raw.data.empty() ? 0 : raw.data.back().first + raw.data.back().second.size();
    raw.records.push_back(
        {name, uint32_t(stored.size()), asize ? asize : uint32_t(stored.size()), size, 1, at});
    raw.data.emplace_back(at, stored);
  };
  add("short", stream, 1000);        // stream ends cleanly before Size: shorter content
  add("long", stream, 4);            // stream goes on past Size: cut at Size
  add("aligned", stream, 16, 4096);  // AlignedSize plays no part
  add("damaged", damaged, 16);
  add("cut", cut, 16);
  add("garbage", "not zlib at all", 16);
  add("huge", stream, 0xFFFFFFFF);  // a lying Size must not be allocated up front
  // Has a record but no data block; its position of 1 GiB lies far past the end of the file.
  raw.records.push_back({"outside", 100, 100, 16, 1, 1 << 30});
  // Points at position 0, the plain stream of "short". Only the flags differ, so a successful read
  // shows that they do not change how the bytes are treated.
  raw.records.push_back(
      {"encrypted", uint32_t(stream.size()), uint32_t(stream.size()), 16, 0x03, 0});
  raw.WriteTo(path_);

  auto a = Open(path_);
  ASSERT_TRUE(a) << a.error().Message();
  std::map<std::string, Entry> byName;
  for (const auto& e : a->Entries()) byName[e.Name] = e;

  EXPECT_EQ(a->Read(byName["short"]).value(), content);
  EXPECT_EQ(a->Read(byName["long"]).value(), "0123");
  EXPECT_EQ(a->Read(byName["aligned"]).value(), content);
  EXPECT_EQ(a->Read(byName["huge"]).value(), content);
  EXPECT_EQ(a->Read(byName["encrypted"]).value(), content);  // read like any other entry
  EXPECT_EQ(byName["aligned"].CompressedSize, stream.size());
  // ReadRaw returns the stored bytes without inflating them, and takes their length from
  // CompressedSize, not from the 4096 in AlignedSize.
  EXPECT_EQ(detail::Access::ReadRaw(*a, byName["aligned"]).value(), stream);
  for (const char* bad : {"damaged", "cut", "garbage", "outside"}) {
    auto r = a->Read(byName[bad]);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), StartsWith(std::string(bad) + ": "));
  }
  // A failed read leaves the archive usable.
  EXPECT_EQ(a->Read(byName["short"]).value(), content);

  // Streaming gives what Read gives; held exact, only an entry of exactly its Size passes.
  struct Case {
    const char* name;
    const char* loose;  // content streamed under Read's rule; nullptr: fails
    std::string exact;  // the failure's cause when exact; empty: passes
  } cases[] = {
      {"aligned", "0123456789abcdef", ""},
      {"encrypted", "0123456789abcdef", ""},
      {"short", "0123456789abcdef", "inflates to 16 bytes, not the 1000 its record declares"},
      {"huge", "0123456789abcdef", "inflates to 16 bytes, not the 4294967295 its record declares"},
      {"long", "0123", "inflates to more than the 4 bytes its record declares"},
      {"damaged", nullptr, "zlib: incorrect data check"},
      {"cut", nullptr, "unexpected end of zlib stream"},
      {"outside", nullptr, "read " + path_ + ": unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    auto collect = [&](std::string_view piece) -> base::Status {
      got += piece;
      return {};
    };
    auto loose = a->Stream(byName[c.name], collect, /*exact=*/false);
    EXPECT_EQ(bool(loose), c.loose != nullptr);
    if (c.loose) {
      EXPECT_EQ(got, c.loose);
    }
    // collect appends to got by reference, so the bytes of the loose pass must go before the exact
    // one.
    got.clear();
    // Without the third argument Stream is exact.
    auto exact = a->Stream(byName[c.name], collect);
    if (c.exact.empty()) {
      EXPECT_TRUE(exact) << exact.error().Message();
      EXPECT_EQ(got, content);
    } else {
      ASSERT_FALSE(exact);
      // The parentheses make the first sum involve a std::string; two plain character pointers
      // cannot be added.
      EXPECT_EQ(exact.error().Message(), c.name + (": " + c.exact));
      // Pieces may reach the sink before the failure is known, but never more than Size bytes: at
      // most 4 for "long".
      EXPECT_LE(got.size(), byName[c.name].Size);
    }
  }
}

TEST_F(ReaderTest, NamesAreDecodedFromCP949) {
  RawArchive raw;
  // Each Hangul syllable takes two bytes, so these seven pairs become seven characters.
  raw.AddFile("data\\\xC0\xAF\xC0\xFA\xC0\xCE\xC5\xCD\xC6\xE4\xC0\xCC\xBD\xBA\\a.bmp", "x");
  // 0xFF starts no valid character. It becomes U+FFFD and the archive still opens, so one bad name
  // does not hide the other entries.
  raw.AddFile("bad\xFFname", "y");
  raw.WriteTo(path_);
  auto a = Open(path_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Entries()[0].Name, "data\\유저인터페이스\\a.bmp");
  EXPECT_EQ(a->Entries()[1].Name, "bad\uFFFDname");
}

TEST_F(ReaderTest, Version300BeyondFourGiB) {
  RawArchive raw;
  raw.version = 0x300;
  // The cast comes before the shift because 5 << 30 overflows an int. Cut to 32 bits the position
  // would be 1 GiB + 123, inside the sparse gap, and the read would fail.
  const uint64_t beyond = (uint64_t(5) << 30) + 123;  // 5 GiB and a bit: needs 64-bit positions
  raw.data.emplace_back(beyond, Deflate("far away"));
  raw.records.push_back({"far.txt", uint32_t(raw.data[0].second.size()),
                         uint32_t(raw.data[0].second.size()), 8, 1, beyond});
  raw.WriteTo(path_);  // sparse: only the few written blocks take space

  auto a = Open(path_);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->Entries().size(), 1u);
  EXPECT_EQ(a->Read(a->Entries()[0]).value(), "far away");
}

}  // namespace
}  // namespace grf
