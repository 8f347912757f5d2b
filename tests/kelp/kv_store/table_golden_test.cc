// Golden bytes of a sorted-table image: three entries (one with an empty
// value) in one block, as the key-value store of an earlier release exported
// them; the change store and the document state are stored in this form.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelp/kv_store/mem_store.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

const std::vector<uint8_t> kTable =
    hex("4b454c50006f6e650004006265746174776f2074776f2074776f2074776f000003000200d49928980100000005000000"
        "0500616c7068610004006265746131c65a1728000000");

TEST(TableGoldenTest, ExportAndImport) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"alpha", "one"}, {"beta", "two two two two"}, {"gamma", ""}};
  MemKvStore kv(kDefaultKvBlockSize, CompressionType::LZ4, false);
  for (const auto& [k, v] : entries) kv.set(Bytes::from_str(k), Bytes::from_str(v));
  Bytes image = kv.export_all();
  EXPECT_EQ(to_hex(std::vector<uint8_t>(image.data(), image.data() + image.size())), to_hex(kTable));

  MemKvStore back(kDefaultKvBlockSize, CompressionType::LZ4, false);
  ASSERT_TRUE(back.import_all(Bytes::copy_from(kTable)).ok());
  for (const auto& [k, v] : entries) {
    std::optional<Bytes> got = kv.get(Bytes::from_str(k).view());
    std::optional<Bytes> read = back.get(Bytes::from_str(k).view());
    ASSERT_EQ(read.has_value(), got.has_value()) << k;
    if (read) {
      EXPECT_EQ(read->str(), got->str()) << k;
    }
  }
}

}  // namespace
}  // namespace kelp
