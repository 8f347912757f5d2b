/*
 * Checks that a cloned KvWrapper diverges from its source, that remove_same drops only pairs equal
 * to those of an earlier copy, and that key filtering, export and import handle empty and
 * malformed input.
 */
#include "kelp/kv_store/kv_wrapper.h"

#include <gtest/gtest.h>

#include "tests/kelp/kv_store/test_util.h"

namespace kelp {
namespace {

TEST(KvWrapper, CloneIsIndependent) {
  KvWrapper a;
  a.set(B("k"), B("v"));
  KvWrapper b = a.clone();
  b.set(B("only"), B("b"));
  EXPECT_FALSE(a.get(B("only")));
  EXPECT_EQ(S(*b.get(B("k"))), "v");
}

TEST(KvWrapper, RemoveSameDropsUnchangedPairs) {
  KvWrapper a;
  a.set_all({{B("same"), B("1")}, {B("changed"), B("2")}, {B("gone"), B("3")}});
  KvWrapper earlier = a.clone();
  a.set(B("changed"), B("22"));
  a.set(B("new"), B("4"));
  a.remove(B("gone"));
  // "same" holds "1" in both, so it goes; "changed" differs (22 against 2) and "new" is absent
  // from the earlier copy, so both stay. "gone" must not come back, though the earlier copy still
  // holds it.
  a.remove_same(earlier);
  EXPECT_FALSE(a.get(B("same")));
  EXPECT_EQ(S(*a.get(B("changed"))), "22");
  EXPECT_EQ(S(*a.get(B("new"))), "4");
  EXPECT_FALSE(a.get(B("gone")));
}

TEST(KvWrapper, RetainKeysAndImport) {
  KvWrapper a;
  a.set_all({});
  EXPECT_TRUE(a.is_empty());
  a.set_all({{B("x"), B("1")}, {B("y"), B("2")}});
  a.retain_keys({B("y")});
  EXPECT_FALSE(a.get(B("x")));
  EXPECT_EQ(S(*a.get(B("y"))), "2");
  a.retain_keys({});
  EXPECT_TRUE(a.is_empty());
  EXPECT_TRUE(a.export_all().empty());
  EXPECT_FALSE(a.remove(B("missing")));

  KvWrapper src;
  src.set(B("k"), B("v"));
  KvWrapper dst;
  ASSERT_TRUE(dst.import(src.export_all()).ok());
  EXPECT_EQ(dst.with_kv([](const KvStore& kv) { return kv.len(); }), 1u);
  auto bad = dst.import(Bytes::from_str("not a table"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Decode error: (Invalid magic number)");
}

}  // namespace
}  // namespace kelp
