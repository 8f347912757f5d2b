/*
 * Checks that ChangeFileReader returns file contents in the order asked for, with or without
 * helper threads. Each file holds its own number, so a swapped or repeated result shows at once.
 * The tests walk the indexes upwards with take, put unreadable files in the middle, and drop a
 * reader early.
 */
#include "src/db/change_file_reader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// `n` change files "<i>.kelp" in `dir`, each holding its own number; the
// paths, in that order.
std::vector<DeltaFile> make_files(const fs::path& dir, size_t n) {
  fs::create_directories(dir);
  std::vector<DeltaFile> files;
  for (size_t i = 0; i < n; ++i) {
    fs::path p = dir / (std::to_string(i) + ".kelp");
    write_test_file(p, "content " + std::to_string(i));
    files.push_back(DeltaFile{p.string(), Ulid{}});
  }
  return files;
}

// The pointers refer into `files`, which must outlive the reader and must not be resized
// meanwhile.
std::vector<const DeltaFile*> pointers(const std::vector<DeltaFile>& files) {
  std::vector<const DeltaFile*> out;
  for (const DeltaFile& f : files) out.push_back(&f);
  return out;
}

std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ChangeFileReaderTest, HandsOutEveryFileInOrder) {
  struct Case {
    const char* name;
    size_t files;
    int helpers;
  };
  // The sizes sit around the reader's own constants: one below the minimum for helpers, and 300
  // beyond the window, so that reading ahead cannot cover the whole list at once.
  const Case cases[] = {
      {"few files, read by the caller", ChangeFileReader::kMinFilesForHelpers - 1, 2},
      {"many files, no helper asked for", 200, 0},
      {"many files, one helper", 200, 1},
      {"many files, helpers", 200, 2},
      {"more files than the window", ChangeFileReader::kWindow + 300, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::vector<DeltaFile> files = make_files(tmp.path() / "changes", c.files);
    ChangeFileReader reader(pointers(files), c.helpers);
    ASSERT_EQ(reader.size(), c.files);
    // An upper limit only, as fewer helpers than asked for may run. Below the minimum the number
    // is exactly zero.
    EXPECT_LE(reader.helpers(), c.helpers);
    if (c.files < ChangeFileReader::kMinFilesForHelpers) {
      EXPECT_EQ(reader.helpers(), 0);
    }
    for (size_t i = 0; i < c.files; ++i) {
      // Compares addresses: the reader must hand back the caller's object, not a copy.
      EXPECT_EQ(&reader.file(i), &files[i]);
      auto bytes = reader.take(i);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      ASSERT_EQ(text(*bytes), "content " + std::to_string(i));
    }
  }
}

TEST(ChangeFileReaderTest, AFileThatCannotBeReadFailsAloneInItsPlace) {
  for (int helpers : {0, 2}) {
    SCOPED_TRACE(helpers);
    TempDir tmp;
    std::vector<DeltaFile> files = make_files(tmp.path() / "changes", 100);
    fs::remove(files[10].path);
    fs::remove(files[20].path);
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did so
    // would hang here.
    ASSERT_EQ(::mkfifo(files[20].path.c_str(), 0600), 0);  // never waited on
    // Lies outside the directory of the others, so each file's own path must be honoured.
    files[30].path = (tmp.path() / "elsewhere" / "30.kelp").string();
    write_test_file(files[30].path, "moved");
    ChangeFileReader reader(pointers(files), helpers);
    for (size_t i = 0; i < files.size(); ++i) {
      auto bytes = reader.take(i);
      if (i == 10 || i == 20) {
        EXPECT_FALSE(bytes.ok()) << i;
        continue;
      }
      ASSERT_TRUE(bytes.ok()) << i << ": " << bytes.error().message();
      EXPECT_EQ(text(*bytes), i == 30 ? "moved" : "content " + std::to_string(i));
    }
  }
}

TEST(ChangeFileReaderTest, DroppedBeforeTheEndStopsItsHelpers) {
  TempDir tmp;
  // The extra 100 files keep the helpers from finishing while few or none are taken.
  std::vector<DeltaFile> files =
      make_files(tmp.path() / "changes", ChangeFileReader::kWindow + 100);
  for (size_t taken : {size_t{0}, size_t{5}}) {
    ChangeFileReader reader(pointers(files), 2);
    for (size_t i = 0; i < taken; ++i) ASSERT_TRUE(reader.take(i).ok());
  }  // returns: helpers waiting for the window are woken and end
}

}  // namespace
}  // namespace ko
