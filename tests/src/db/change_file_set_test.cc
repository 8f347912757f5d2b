#include "src/db/change_file_set.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ko {
namespace {

// A listed change file named `name` (in no particular directory).
DeltaFile listed(const std::string& name) {
  DeltaFile f{"/p/changes/" + name, Ulid{}};
  std::optional<Ulid> id = change_file_ulid(name, &f.lower_case);
  EXPECT_TRUE(id.has_value()) << name;
  if (id) f.ulid = *id;
  return f;
}

// The set answers as a set of the names themselves would: names that differ
// only in the case of a letter are different files.
TEST(ChangeFileSetTest, HoldsExactlyTheNamesAdded) {
  const std::vector<std::string> added = {
      "01ARZ3NDEKTSV4RRFFQ69G5FAV.kelp",
      "01arz3ndektsv4rrffq69g5faw.kelp",
      "01ARZ3NDEKTSV4RRFFQ69G5FAx.kelp",
      "notes.kelp",  // names no change file: kept out
  };
  const std::vector<std::string> looked_up = {
      "01ARZ3NDEKTSV4RRFFQ69G5FAV.kelp", "01arz3ndektsv4rrffq69g5fav.kelp",
      "01ARZ3NDEKTSV4RRFFQ69G5FAv.kelp", "01arz3ndektsv4rrffq69g5faw.kelp",
      "01ARZ3NDEKTSV4RRFFQ69G5FAW.kelp", "01ARZ3NDEKTSV4RRFFQ69G5FAx.kelp",
      "01ARZ3NDEKTSV4RRFFQ69G5FAX.kelp", "01ARZ3NDEKTSV4RRFFQ69G5FAY.kelp",
  };
  ChangeFileSet by_name;
  ChangeFileSet by_file;
  std::set<std::string> want(added.begin(), added.end());
  for (const std::string& name : added) {
    by_name.insert(name);
    if (change_file_ulid(name)) by_file.insert(listed(name));
  }
  EXPECT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_file.size(), 3u);
  for (const std::string& name : looked_up) {
    EXPECT_EQ(by_name.contains(listed(name)), want.count(name) == 1) << name;
    EXPECT_EQ(by_file.contains(listed(name)), want.count(name) == 1) << name;
  }
  by_name.insert(added[0]);  // again: no second entry
  EXPECT_EQ(by_name.size(), 3u);
  by_name.clear();
  EXPECT_EQ(by_name.size(), 0u);
  EXPECT_FALSE(by_name.contains(listed(added[0])));
}

// Past its first table, with ids as one process makes them (one after
// another in a millisecond) and from other times.
TEST(ChangeFileSetTest, GrowsWithoutLosingNames) {
  ChangeFileSet set;
  set.reserve(10);
  std::vector<DeltaFile> in, out;
  for (uint64_t i = 0; i < 3000; ++i) {
    Ulid id = i % 2 ? make_ulid(1700000000000 + i, 0, 7) : make_ulid(1700000000000, 1, i);
    (i % 3 ? in : out).push_back(listed(id.to_string() + ".kelp"));
  }
  for (const DeltaFile& f : in) set.insert(f);
  EXPECT_EQ(set.size(), in.size());
  for (const DeltaFile& f : in) EXPECT_TRUE(set.contains(f)) << f.path;
  for (const DeltaFile& f : out) EXPECT_FALSE(set.contains(f)) << f.path;
}

}  // namespace
}  // namespace ko
