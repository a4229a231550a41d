// Tests of the write batch: bytes reach the file whole, in place, and only
// once a batch is full, a chunk jumps elsewhere, or the batch is flushed.
#include "library/transfer/write_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

constexpr int64_t kKiB = 1024;
constexpr auto kBatch = static_cast<int64_t>(kWriteBatchBytes);

// A chunk of size bytes at offset of the file.
struct Piece {
  int64_t offset;
  int64_t size;
};

// Distinct bytes for every offset, so that a byte in the wrong place shows.
char ByteAt(int64_t offset) { return static_cast<char>((offset * 7 + offset / 251) & 0xFF); }

std::string BytesOf(const Piece& piece) {
  std::string out(static_cast<size_t>(piece.size), '\0');
  for (int64_t i = 0; i < piece.size; ++i) out[static_cast<size_t>(i)] = ByteAt(piece.offset + i);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct Case {
  const char* name;
  bool positioned;
  std::vector<Piece> pieces;
  int64_t on_file_before_flush;  // bytes the temporary file holds before Flush
};

class WriteBatchTest : public ::testing::TestWithParam<Case> {};

TEST_P(WriteBatchTest, WritesEveryByteInPlaceAndHoldsTheRest) {
  const Case& c = GetParam();
  TempDir dir;
  auto file = AtomicFile::Create(dir.path() + "/out");
  ASSERT_TRUE(file.ok()) << file.error.message();
  WriteBatch batch(*file.value, c.positioned);
  std::string want;
  for (const Piece& piece : c.pieces) {
    ASSERT_FALSE(batch.Add(piece.offset, BytesOf(piece))) << c.name;
    if (static_cast<int64_t>(want.size()) < piece.offset + piece.size) {
      want.resize(static_cast<size_t>(piece.offset + piece.size), '\0');
    }
    want.replace(static_cast<size_t>(piece.offset), static_cast<size_t>(piece.size),
                 BytesOf(piece));
  }
  const std::string temp = file.value->temp_path();
  EXPECT_EQ(SizeOf(temp), c.on_file_before_flush) << c.name;
  ASSERT_FALSE(batch.Flush()) << c.name;
  EXPECT_TRUE(Slurp(temp) == want) << c.name;
  ASSERT_FALSE(batch.Flush()) << c.name << ": a second flush writes nothing";
  EXPECT_EQ(SizeOf(temp), static_cast<int64_t>(want.size())) << c.name;
}

std::vector<Piece> Run(int64_t from, int64_t piece, int count) {
  std::vector<Piece> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back({from + i * piece, piece});
  return out;
}

std::vector<Piece> Joined(std::vector<Piece> a, const std::vector<Piece>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteBatchTest,
    ::testing::Values(
        // 16 KiB pieces, as the client hands them over: nothing until a batch is full.
        Case{"appended, less than a batch", false, Run(0, 16 * kKiB, 3), 0},
        Case{"appended, two batches and a half", false,
             Run(0, 16 * kKiB, static_cast<int>(5 * kBatch / (32 * kKiB))), 2 * kBatch},
        Case{"at offsets, following each other", true,
             Run(kBatch * 3, 16 * kKiB, static_cast<int>(kBatch / (16 * kKiB)) + 1), kBatch * 4},
        // A chunk elsewhere writes what was held first.
        Case{"at offsets, a jump back", true,
             Joined(Run(kBatch, 16 * kKiB, 2), Run(0, 16 * kKiB, 1)), kBatch + 32 * kKiB},
        // A chunk as large as a batch goes straight to the file.
        Case{"a chunk larger than a batch",
             true,
             {{10, 16 * kKiB}, {10 + 16 * kKiB, kBatch + 1}},
             10 + 16 * kKiB + kBatch + 1}),
    [](const ::testing::TestParamInfo<Case>& param) {
      std::string name = param.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(WriteBatch, DropForgetsWhatIsHeld) {
  TempDir dir;
  auto file = AtomicFile::Create(dir.path() + "/out");
  ASSERT_TRUE(file.ok()) << file.error.message();
  WriteBatch batch(*file.value, false);
  ASSERT_FALSE(batch.Add(0, "damaged"));
  batch.Drop();
  ASSERT_FALSE(file.value->Restart());
  ASSERT_FALSE(batch.Add(0, "whole"));
  ASSERT_FALSE(batch.Flush());
  EXPECT_EQ(Slurp(file.value->temp_path()), "whole");
}

}  // namespace
}  // namespace lumo
