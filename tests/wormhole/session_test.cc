// Parsing of the server's messages, whose bodies are cut out before parsing.
#include <gtest/gtest.h>

#include <string>

#include "wormhole/session.h"

namespace wormhole {
namespace {

// Each row may deliver its body by either of two routes, the separate output or the parsed JSON
// itself. The test accepts both, so it pins down what a caller can recover and not which route was
// taken.
TEST(ServerMessage, BodyIsCutOutOnlyWhenItIsTheTopLevelOne) {
  struct Case {
    const char* name;
    const char* text;
    bool json;
    const char* body;  // the top-level body as the caller sees it; null: none
  };
  const Case cases[] = {
      {"message", R"({"type":"message","side":"a","phase":"0","body":"00ff","id":"x"})", true,
       "00ff"},
      {"spaces around the colon", R"({"type": "message", "body" : "abcd"})", true, "abcd"},
      {"empty body", R"({"type":"message","body":""})", true, ""},
      {"nested body first", R"({"x":{"body":"11"},"body":"22","type":"message"})", true, "22"},
      {"escaped quote", R"({"body":"a\"b","type":"message"})", true, "a\"b"},
      {"no body", R"({"type":"ack","id":"1"})", true, nullptr},
      {"body not a string", R"({"body":12,"type":"message"})", true, nullptr},
      {"key inside a string", R"({"type":"x \"body\": \"00","n":1})", true, nullptr},
      {"not json", R"({"body":"00")", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::optional<std::string> body;
    nlohmann::json msg = parse_server_message(text, body);
    ASSERT_EQ(!msg.is_discarded(), c.json) << c.name;
    // For malformed text only the discarded result is checked; what the output body holds then is
    // left open.
    if (!c.json) continue;
    std::optional<std::string> seen = body;
    // The string check makes {"body":12} count as no body, as the null in that row expects.
    if (!seen) {
      auto it = msg.find("body");
      if (it != msg.end() && it->is_string()) seen = it->get<std::string>();
    }
    // Null and "" are different expectations: the empty body row needs a value that is present and
    // has length zero.
    if (c.body == nullptr) {
      EXPECT_FALSE(seen.has_value()) << c.name;
    } else {
      EXPECT_EQ(seen, std::optional<std::string>(c.body)) << c.name;
    }
  }
}

}  // namespace
}  // namespace wormhole
