/*
 * Pins the JSON text form of SyncHandshake in both directions. Tables of cases go through
 * serialize() and through read(), which hands text to deserialize() as raw bytes. Exact texts must
 * match byte for byte and read back to an equal value, while looser spellings are only read.
 * Refused input is judged by a fragment of the error message, and nesting depth is tested on both
 * sides of its limit. The cases share no mutable state, so their order does not matter.
 */
#include "src/sync/handshake.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ko {
namespace {

using kelp::VersionVector;

// The span borrows the characters without copying them, so the text behind `s` must outlive every
// use of the result. The length comes from the view, not from a terminator.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

AppResult<SyncHandshake> read(std::string_view s) {
  return SyncHandshake::deserialize(as_bytes(s));
}

// The largest peer takes the longest peer encoding: 64 bits in groups of seven need ten bytes,
// nine of 255 for the low 63 bits and a final 1 for the top bit.
constexpr uint64_t kMaxPeer = std::numeric_limits<uint64_t>::max();

// A version vector is written as an array of byte values: an entry count, then peer and counter
// for each entry. Numbers go out seven bits at a time, low group first, with 128 added while more
// follow, and these counters are doubled first. Peer 300 is 2 * 128 + 44, giving 172,2; counter 5
// gives 10; counter 100 becomes 200, giving 200,1. An empty vector is just the count, [0].
TEST(HandshakeWrite, ExactTexts) {
  struct Case {
    SyncHandshake handshake;
    std::string_view text;
    const char* name;
  } cases[] = {
      {{SyncHandshake::Bootstrap{}}, R"({"mode":"Bootstrap","version_vector":[0]})", "bootstrap"},
      {{SyncHandshake::SyncAll{}}, R"({"mode":"SyncAll","projects":[]})", "empty list"},
      {{SyncHandshake::Sync{"alpha", "01ARZ3NDEKTSV4RRFFQ69G5FAV", VersionVector{{1, 5}}}},
       R"({"mode":"Sync","project_name":"alpha","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
       R"("version_vector":[1,1,10]})",
       "sync"},
      {{SyncHandshake::Bootstrap{VersionVector{{300, 2}}}},
       R"({"mode":"Bootstrap","version_vector":[1,172,2,4]})",
       "two-byte peer"},
      {{SyncHandshake::Bootstrap{VersionVector{{kMaxPeer, 100}}}},
       R"({"mode":"Bootstrap","version_vector":[1,255,255,255,255,255,255,255,255,255,1,200,1]})",
       "largest peer"},
      {{SyncHandshake::SyncAll{{{"a", "1", {}}, {"b", "2", VersionVector{{1, 5}}}}}},
       R"({"mode":"SyncAll","projects":[{"project_name":"a","project_id":"1",)"
       R"("version_vector":[0]},{"project_name":"b","project_id":"2","version_vector":[1,1,10]}]})",
       "two projects"},
      {{SyncHandshake::Sync{"q\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", "", {}}},
       "{\"mode\":\"Sync\",\"project_name\":\"q\\\"\\\\/"
       "\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\","
       "\"project_id\":\"\",\"version_vector\":[0]}",
       "escapes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.handshake.serialize(), c.text) << c.name;
    auto back = read(c.text);
    // A failed read has no value to dereference, so this must stop the test before the comparison
    // below. The rows after it are then not run.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.handshake) << c.name;
  }
  // The full lengths show that nothing, such as a final newline, is added around the object.
  EXPECT_EQ(SyncHandshake{SyncHandshake::Bootstrap{}}.serialize().size(), 41u);
  EXPECT_EQ(SyncHandshake{SyncHandshake::SyncAll{}}.serialize().size(), 32u);
}

// These texts differ from what serialize() writes, so they are checked in one direction only. A
// member the chosen mode does not use is skipped whatever its type, even when repeated. In
// [2,1,2,1,10] the count is 2 and both entries name peer 1, with counters 1 and 5; one entry with
// 5 remains.
TEST(HandshakeRead, AcceptedForms) {
  const SyncHandshake bootstrap{SyncHandshake::Bootstrap{}};
  const SyncHandshake sync{SyncHandshake::Sync{"p", "i", VersionVector{{1, 5}}}};
  struct Case {
    std::string_view text;
    SyncHandshake expected;
    const char* name;
  } cases[] = {
      {R"({"version_vector":[0],"mode":"Bootstrap"})", bootstrap, "mode last"},
      {R"({"mode":"Bootstrap","version_vector":[0,5,7]})", bootstrap, "bytes after the vector"},
      {" \t\r\n{\"mode\":\"Bootstrap\",\"version_vector\":[0]}\n", bootstrap, "white space"},
      {R"({"mode":"Sync","projects":[],"project_name":"p","project_id":"i",)"
       R"("version_vector":[1,1,10],"later":{"x":[1,{"y":null}]}})",
       sync, "unknown members"},
      {R"({"mode":"Sync","project_name":"p","project_id":"i","version_vector":[1,1,10],)"
       R"("projects":1,"projects":"x"})",
       sync, "foreign field twice"},
      {R"({"mode":"SyncAll","projects":[],"version_vector":"junk"})",
       SyncHandshake{SyncHandshake::SyncAll{}}, "sync-all ignores a vector"},
      {R"({"mode":"SyncAll","projects":[{"x":1,"project_id":"i","project_name":"p",)"
       R"("version_vector":[1,1,10]}]})",
       SyncHandshake{SyncHandshake::SyncAll{{{"p", "i", VersionVector{{1, 5}}}}}},
       "entry members in any order"},
      {R"({"mode":"Bootstrap","version_vector":[2,1,2,1,10]})",
       SyncHandshake{SyncHandshake::Bootstrap{VersionVector{{1, 5}}}}, "repeated peer"},
  };
  for (const Case& c : cases) {
    auto got = read(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(HandshakeRead, RefusedForms) {
  // Array elements that are valid bytes but do not decode as a vector all give this one message.
  // An element that is no byte at all, such as 256, -1 or 1.5, is refused earlier with a message
  // about u8. In [1,128] the 128 promises another byte that never comes; in the overlong counter
  // five groups would carry 35 bits.
  const std::string vv_error =
      "Decode error: Version vector error. Please provide correct version.";
  struct Case {
    // Owned here, unlike the views in the tables above, because the last row is built at run time
    // and a view of that temporary would dangle.
    std::string text;
    std::string expected;  // contained in the message
    const char* name;
  } cases[] = {
      {"", "unexpected end of input", "empty"},
      {"  \n", "unexpected end of input", "white space only"},
      {R"("Sync")", "expected internally tagged enum SyncHandshake", "string"},
      {"5", "expected internally tagged enum SyncHandshake", "number"},
      {"true", "expected internally tagged enum SyncHandshake", "true"},
      {"null", "invalid type: null, expected internally tagged enum SyncHandshake", "null"},
      {R"({"project_name":"p"})", "missing field `mode`", "no mode"},
      {R"({"mode":"sync"})",
       "unknown variant `sync`, expected one of `Sync`, `Bootstrap`, `SyncAll`", "lower case"},
      {R"({"mode":"SYNC"})", "unknown variant `SYNC`", "upper case"},
      {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier", "numeric mode"},
      {R"({"mode":"Bootstrap","version_vector":[0],"mode":"Bootstrap"})", "duplicate field `mode`",
       "mode twice"},
      {R"({"mode":"Sync","project_name":"p","version_vector":[0]})", "missing field `project_id`",
       "no id"},
      {R"({"mode":"Sync","version_vector":[0]})", "missing field `project_name`", "no name, no id"},
      {R"({"mode":"Sync","project_name":"p","project_id":"i","project_id":"j","version_vector":[0]})",
       "duplicate field `project_id`", "id twice"},
      {R"({"mode":"Sync","project_name":1,"project_id":"i","version_vector":[0]})",
       "expected a string", "numeric name"},
      {R"({"mode":"Bootstrap","version_vector":[]})", vv_error, "empty array"},
      {R"({"mode":"Bootstrap","version_vector":[1,1]})", vv_error, "counter missing"},
      {R"({"mode":"Bootstrap","version_vector":[1,128]})", vv_error, "peer cut short"},
      {R"({"mode":"Bootstrap","version_vector":[1,1,255,255,255,255,127]})", vv_error,
       "counter too long"},
      {R"({"mode":"Bootstrap","version_vector":[256]})",
       "invalid value: integer `256`, expected u8", "above a byte"},
      {R"({"mode":"Bootstrap","version_vector":[-1]})", "invalid value: integer `-1`, expected u8",
       "negative"},
      {R"({"mode":"Bootstrap","version_vector":[1.5]})", "expected u8", "fraction"},
      {R"({"mode":"Bootstrap","version_vector":"[0]"})", "expected a sequence", "string vector"},
      {R"({"mode":"SyncAll","projects":{}})", "invalid type: map, expected a sequence",
       "object list"},
      {R"({"mode":"SyncAll","projects":[[]]})", "expected struct ProjectEntry", "array entry"},
      {R"({"mode":"SyncAll","projects":[{"project_name":"p","project_id":"i"}]})",
       "missing field `version_vector`", "entry without vector"},
      {R"({"mode":"SyncAll","projects":[{"project_name":"p","project_name":"q"}]})",
       "duplicate field `project_name`", "entry name twice"},
      {R"({"mode":"SyncAll"})", "missing field `projects`", "no list"},
      {R"({"mode":"SyncAll","projects":[]}{})", "trailing characters", "second object"},
      {R"({"mode":"SyncAll","projects":[]} x)", "trailing characters", "trailing word"},
      {R"({"mode":"SyncAll","projects":[)", "unexpected end of input", "cut short"},
      {"{\"mode\":\"Sync\",\"project_name\":\"\xff\"}", "UTF-8", "bad UTF-8"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded", "too deep"},
  };
  // Some rows have more than one fault, and the expected text fixes which is reported: a missing
  // name comes before a missing id, and a repeated entry name before the members that entry lacks.
  for (const Case& c : cases) {
    auto got = read(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find(c.expected), std::string::npos)
        << c.name << ": " << got.error().message();
    // A chain of one means the message stands alone, with no outer context wrapped around a cause.
    EXPECT_EQ(got.error().chain().size(), 1u) << c.name;
  }
}

TEST(HandshakeRead, DeepUnknownMemberWithinTheLimit) {
  // With the enclosing object these 127 arrays make 128 levels, the deepest accepted here; the
  // refused table has 129. The limit therefore counts inside members that are otherwise ignored.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  auto got = read(R"({"mode":"SyncAll","projects":[],"x":)" + deep + "}");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // A huge hostile input fails without building anything deep.
  std::string hostile(1 << 20, '[');
  // About a million unclosed brackets. Only the refusal is checked, not which message it carries.
  EXPECT_FALSE(read(hostile).ok());
}

}  // namespace
}  // namespace ko
