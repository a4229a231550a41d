// Tests of the record of kept download bytes and of the bytes kept beside a
// target.
#include "library/transfer/kept_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/file_io.h"

namespace lumo {
namespace {

// Checks the text form of the record by itself, then the kept files in a real directory under
// /tmp. The file test plays two runs of one download: the first writes bytes, records one range
// and drops its AtomicFile without Commit, and the second builds a new KeptRanges for the same
// target, takes up the bytes and commits.
TEST(KeptRecordTest, RoundTripsAndRefusesDamage) {
  const KeptRecord record{
      .etag = "\"0123-4\"", .size = 100, .part_size = 40, .ranges = {{0, 39}, {80, 99}}};
  const std::string text = FormatKeptRecord(record);
  EXPECT_EQ(text, "etag=\"0123-4\"\nsize=100\npart=40\nranges=0-39,80-99\n");
  EXPECT_EQ(ParseKeptRecord(text), record);
  EXPECT_EQ(ParseKeptRecord("etag=e\nsize=5\npart=1\nranges=\n"),
            (KeptRecord{.etag = "e", .size = 5, .part_size = 1}));
  const char* damaged[] = {
      "",
      "etag=e\nsize=5\npart=1\nranges=",            // cut short
      "etag=\nsize=5\npart=1\nranges=\n",           // no ETag
      "etag=e\nsize=x\npart=1\nranges=\n",          // not a number
      "etag=e\nsize=5\npart=0\nranges=\n",          // no part size
      "etag=e\nsize=5\npart=1\nranges=0-5\n",       // past the end
      "etag=e\nsize=5\npart=1\nranges=3-2\n",       // backwards
      "etag=e\nsize=5\npart=1\nranges=0-1,\n",      // empty range
      "etag=e\nsize=5\npart=1\nranges=\nmore=1\n",  // trailing line
      "size=5\netag=e\npart=1\nranges=\n",          // out of order
  };
  for (const char* text_of : damaged) EXPECT_FALSE(ParseKeptRecord(text_of)) << text_of;
}

class KeptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kept_download_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(KeptFileTest, BytesOutliveAFailedWriteAndAreTakenUpThenGoAtCommit) {
  const std::string target = dir_ + "/out.bin";
  KeptRanges first(KeptPathsOf(target));
  EXPECT_EQ(first.paths().bytes, dir_ + "/.partial~kept~out.bin.bytes");
  EXPECT_TRUE(IsTemporaryFileName(".partial~kept~out.bin.bytes"));
  {
    Result<std::unique_ptr<AtomicFile>> file = AtomicFile::Create(target);
    ASSERT_TRUE(file.ok());
    Result<bool> linked = file.value->KeepAlsoAt(first.paths().bytes);
    ASSERT_TRUE(linked.ok()) << linked.error.message();
    // False because nothing was kept under that name yet; the same call in the second run gives
    // true.
    EXPECT_FALSE(linked.value);
    ASSERT_FALSE(file.value->Write("abcdef"));
    // No record exists yet, so this is false, but the call is still needed: without it Add would
    // record nothing.
    EXPECT_FALSE(first.Matches("e1", 6, 3));
    // All six bytes are written, but only the first range of three is recorded.
    ASSERT_FALSE(first.Add(*file.value, 0, 2));
  }  // dropped without Commit: the bytes and the record stay
  ASSERT_EQ(ReadWholeFile(first.paths().bytes).value, "abcdef");
  KeptRanges second(KeptPathsOf(target));
  EXPECT_FALSE(second.Empty());
  EXPECT_TRUE(second.Matches("e1", 6, 3));
  EXPECT_TRUE(second.Has(0));
  // Bytes 3 to 5 are in the kept file too, yet without a record they do not count as kept.
  EXPECT_FALSE(second.Has(3));
  Result<std::unique_ptr<AtomicFile>> file = AtomicFile::Create(target);
  ASSERT_TRUE(file.ok());
  Result<bool> taken = file.value->KeepAlsoAt(second.paths().bytes);
  ASSERT_TRUE(taken.ok()) << taken.error.message();
  EXPECT_TRUE(taken.value);
  // Only the second range is written again, so the "abc" in the result can come only from the
  // first run.
  ASSERT_FALSE(file.value->WriteAt(3, "XYZ"));
  ASSERT_FALSE(file.value->Commit());
  EXPECT_EQ(ReadWholeFile(target).value, "abcXYZ");
  struct stat st;
  // Commit has already removed the kept name of the bytes, before Drop is called.
  EXPECT_NE(stat(second.paths().bytes.c_str(), &st), 0);
  second.Drop();
  EXPECT_NE(stat(second.paths().record.c_str(), &st), 0);
}

}  // namespace
}  // namespace lumo
