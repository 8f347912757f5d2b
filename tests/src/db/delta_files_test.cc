/*
 * Follows change files from their names to their replay: a name is parsed to a ULID, the files of
 * changes/ and of the staging directories are listed, the list is sorted by ULID, and each file's
 * bytes are handed to an import callback. The tests build small projects on disk and use short
 * file contents as labels, so the order of the contents shows the order of the files. Listing
 * order matters as well as ULID order, because it decides between files with equal ULIDs.
 */
#include "src/db/delta_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "src/db/data_dir.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// In ascending order. kB is kA + 1, and kD is kC + 1 with a carry: Z is the highest digit, so RZ
// is followed by S0.
constexpr const char* kA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kB = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
constexpr const char* kC = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr const char* kD = "01BX5ZZKBKACTAV9WEVGEMMVS0";

TEST(ChangeFileNameTest, Cases) {
  struct Case {
    std::string name;
    bool is_change;
  };
  const Case cases[] = {
      {std::string(kA) + ".kelp", true},
      {"01arz3ndektsv4rrffq69g5fav.kelp", true},
      {"notes.kelp", false},
      {std::string(kA) + ".kelp." + kB + ".tmp", false},
      {std::string(kA) + ".KELP", false},
      {std::string(kA) + ".json", false},
      {std::string(kA), false},
      {std::string(kA) + ".kelp.kelp", false},
      {".kelp", false},
      {std::string(kA).substr(1) + ".kelp", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(change_file_ulid(c.name).has_value(), c.is_change) << c.name;
  // Case does not change the value, so two different file names can carry equal ULIDs.
  EXPECT_EQ(change_file_ulid("01arz3ndektsv4rrffq69g5fav.kelp"), *parse_ulid(kA));
}

TEST(ListDeltaFilesTest, CollectsChangeFilesOfChangesAndStagingDirs) {
  TempDir tmp;
  fs::path project = tmp.path() / "app";
  fs::path changes = changes_dir(project);
  write_test_file(changes / (std::string(kB) + ".kelp"), "b");
  write_test_file(changes / "01arz3ndektsv4rrffq69g5fav.kelp", "a");
  write_test_file(changes / "notes.kelp", "");
  write_test_file(changes / (std::string(kA) + ".kelp." + kB + ".tmp"), "");
  write_test_file(changes / (std::string(kA) + ".KELP"), "");
  // The name is that of a change file, but the entry is a directory and must be left out of the
  // listing.
  write_test_file(changes / (std::string(kC) + ".kelp") / "inner", "");  // a directory
  // A link to a regular file counts: links are followed.
  fs::create_symlink(changes / (std::string(kB) + ".kelp"), changes / (std::string(kD) + ".kelp"));
  // A staging directory named by the prefix alone still counts.
  write_test_file(project / "changes.compacting." / (std::string(kC) + ".kelp"), "c");
  write_test_file(project / (std::string(kStagingPrefix) + kA) / (std::string(kA) + ".kelp"), "a2");
  // A file with a staging name is no staging directory.
  write_test_file(project / (std::string(kStagingPrefix) + kB), "");
  write_test_file(project / "base.kelp", "");

  auto files = list_delta_files(project);
  ASSERT_TRUE(files.ok());
  // Three from changes/ (kB, the lower-case kA and the link kD) and one from each of the two
  // staging directories.
  ASSERT_EQ(files->size(), 5u);
  // changes/ first.
  std::vector<std::string> first{(*files)[0].filename().string(), (*files)[1].filename().string(),
                                 (*files)[2].filename().string()};
  // The order within changes/ is whatever the directory iteration gives, so the names are sorted
  // before comparing. This is byte order, which puts the lower-case name last although its ULID is
  // the smallest.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{std::string(kB) + ".kelp", std::string(kD) + ".kelp",
                                             "01arz3ndektsv4rrffq69g5fav.kelp"}));

  // The sort must be stable: "a" and "a2" have equal ULIDs, and only their listing order puts
  // changes/ ahead of staging. The last "b" is read through the link, which sorts under its own
  // name, kD, and not under its target's.
  sort_delta_files(*files);
  std::vector<std::string> sorted;
  for (const auto& f : *files) sorted.push_back(read_test_file(f));
  // The lower-case name sorts by value; for equal ULIDs changes/ comes first.
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a2", "b", "c", "b"}));
}

TEST(ListDeltaFilesTest, MissingDirectories) {
  TempDir tmp;
  fs::path project = tmp.path() / "app";
  fs::create_directories(project);
  auto none = list_delta_files(project);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Only the project directory itself has to exist; without changes/ the list is merely empty.
  EXPECT_FALSE(list_delta_files(tmp.path() / "missing").ok());
}

TEST(CompareDeltaFilesTest, Order) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // The directory plays no part in the comparison, and equal ULIDs are not less, as a strict
  // ordering requires. A name without a ULID comes before even the all-zero ULID. Two such names
  // are not ordered by their text: "notes" is not less than "other".
  const Case cases[] = {
      {"/x/01ARZ3NDEKTSV4RRFFQ69G5FAV.kelp", "/y/01ARZ3NDEKTSV4RRFFQ69G5FAW.kelp", true},
      {"/x/01ARZ3NDEKTSV4RRFFQ69G5FAW.kelp", "/y/01arz3ndektsv4rrffq69g5fav.kelp", false},
      {"/x/01arz3ndektsv4rrffq69g5faw.kelp", "/y/01ARZ3NDEKTSV4RRFFQ69G5FAZ.kelp", true},
      {"/x/01ARZ3NDEKTSV4RRFFQ69G5FAV.kelp", "/y/01ARZ3NDEKTSV4RRFFQ69G5FAV.kelp", false},
      {"/x/notes.kelp", "/y/00000000000000000000000000.kelp", true},
      {"/x/notes.kelp", "/y/other.kelp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_delta_files(c.a, c.b), c.less) << c.a << " " << c.b;
}

// The listing's sort takes shortcuts for listings in order and in reverse
// order; each gives what a stable sort by ULID gives.
TEST(SortDeltaFilesTest, SameAsAStableSortOfTheListing) {
  struct Case {
    const char* name;
    std::vector<Ulid> ids;  // of the listed files, in listing order
  };
  auto u = [](uint64_t lo) { return Ulid{0, lo}; };
  // The tie rows catch a shortcut that simply reverses the list. For 9, 3, 3, 1 the stable result
  // is positions 3, 1, 2, 0, whereas a plain reversal gives 3, 2, 1, 0 and swaps the equal pair.
  const Case cases[] = {
      {"empty", {}},
      {"one", {u(4)}},
      {"ascending", {u(1), u(2), u(3), u(9)}},
      {"ascending with a tie", {u(1), u(2), u(2), u(3)}},
      {"descending", {u(9), u(3), u(2), u(1)}},
      {"descending with a tie", {u(9), u(3), u(3), u(1)}},
      {"all alike", {u(5), u(5), u(5)}},
      {"mixed", {u(3), u(1), u(4), u(1), u(5), u(9), u(2), u(6)}},
      {"the high word first", {Ulid{2, 0}, Ulid{1, 9}, Ulid{1, 10}}},
  };
  for (const Case& c : cases) {
    std::vector<DeltaFile> files;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      // The path is the position in the listing, which makes files with equal ULIDs
      // distinguishable in the result.
      files.push_back(DeltaFile{"/p/changes/" + std::to_string(i), c.ids[i]});
    }
    std::vector<DeltaFile> want = files;
    std::stable_sort(want.begin(), want.end(),
                     [](const DeltaFile& a, const DeltaFile& b) { return a.ulid < b.ulid; });
    sort_delta_files(files);
    std::vector<std::string> got_paths, want_paths;
    for (const DeltaFile& f : files) got_paths.push_back(f.path);
    for (const DeltaFile& f : want) want_paths.push_back(f.path);
    EXPECT_EQ(got_paths, want_paths) << c.name;
  }
}

TEST(WriteDeltaFileTest, NewFileUnderFreshUlid) {
  TempDir tmp;
  auto first = write_delta_file(tmp.path(), "app", "one");
  auto second = write_delta_file(tmp.path(), "app", "two");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->parent_path(), tmp.path() / "projects" / "app" / "changes");
  EXPECT_TRUE(change_file_ulid(first->filename().string()).has_value());
  // The comparison is strict, so a file written later must get a greater ULID even when both
  // writes fall in the same millisecond.
  EXPECT_TRUE(compare_delta_files(*first, *second));
  EXPECT_EQ(read_test_file(*second), "two");
}

// Two kinds of failure are told apart: bytes that the import rejects cost a warning and replay
// goes on, while a file that cannot be read ends replay with an error.
TEST(ReplayDeltaFilesTest, OrderWarningsAndUnreadableFiles) {
  TempDir tmp;
  fs::path project = tmp.path() / "app";
  write_test_file(changes_dir(project) / (std::string(kC) + ".kelp"), "c");
  write_test_file(changes_dir(project) / (std::string(kA) + ".kelp"), "bad");
  write_test_file(project / (std::string(kStagingPrefix) + kA) / (std::string(kB) + ".kelp"), "b");
  std::vector<std::string> seen;
  // Returns nothing on success, or the reason for the rejection, which ends up in the warning.
  ImportDelta import = [&](const fs::path&, std::string_view bytes) -> std::optional<std::string> {
    seen.emplace_back(bytes);
    if (bytes == "bad") return "Decode error (bad blob)";
    return std::nullopt;
  };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(replay_delta_files(project, import).ok());
  std::string err = testing::internal::GetCapturedStderr();
  // ULID order holds across directories: the staged kB is imported between kA and kC, which both
  // lie in changes/.
  EXPECT_EQ(seen, (std::vector<std::string>{"bad", "b", "c"}));
  EXPECT_EQ(err, "warning: skipping unreadable delta '" +
                     (changes_dir(project) / (std::string(kA) + ".kelp")).string() +
                     "': Decode error (bad blob)\n");

  // Root reads files regardless of their permission bits, so removing them would not produce the
  // read error.
  if (::geteuid() != 0) {
    fs::path locked = changes_dir(project) / (std::string(kB) + ".kelp");
    write_test_file(locked, "x");
    fs::permissions(locked, fs::perms::none);
    seen.clear();
    // The rejected file is replayed again and warns again; this time the output is dropped.
    testing::internal::CaptureStderr();
    auto r = replay_delta_files(project, import);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to read kelp delta '" + locked.string() + "'");
    // The files after it are not read.
    EXPECT_EQ(seen, (std::vector<std::string>{"bad", "b"}));
  }
}

}  // namespace
}  // namespace ko
