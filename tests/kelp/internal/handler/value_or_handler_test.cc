/*
 * Runs to_unresolved_value over a table of ValueOrHandler forms: a plain value comes back
 * unchanged, while a container handler yields the empty value of its kind, whether it is a nested
 * child or a root attached to the document.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelp/internal/handler/handler.h"
#include "tests/kelp/internal/handler/handler_fixture.h"

namespace kelp {
namespace {

TEST(ValueOrHandlerTest, UnresolvedValueIsTheKindsEmptyValue) {
  HandlerFixture f;
  auto child = f.root.insert_container("m", *Handler::new_detached(ContainerType::Map));
  ASSERT_TRUE(child.ok());
  // The map has to hold something here, or an implementation that did read it would also give an
  // empty map.
  ASSERT_TRUE(child->as_map()->insert("k", KelpValue::from_i64(1)).ok());  // content is not read
  struct Case {
    const char* name;
    ValueOrHandler read;
    KelpValue want;
  };
  const Case cases[] = {
      {"a value is itself", ValueOrHandler(KelpValue::from_text("v")), KelpValue::from_text("v")},
      {"a map", ValueOrHandler(*child), KelpValue::from_map({})},
      {"a list", ValueOrHandler(Handler::new_attached(ContainerID::new_root("l", ContainerType::List), f.doc)),
       KelpValue::from_list({})},
      {"a text", ValueOrHandler(Handler::new_attached(ContainerID::new_root("t", ContainerType::Text), f.doc)),
       KelpValue::from_text("")},
      {"an unknown kind is Null",
       ValueOrHandler(Handler::new_attached(ContainerID::new_root("u", ContainerType::unknown(9)), f.doc)),
       KelpValue()},
  };
  // The case name tells which row failed, as the rows share this one check.
  for (const Case& c : cases) EXPECT_EQ(c.read.to_unresolved_value(), c.want) << c.name;
}

}  // namespace
}  // namespace kelp
