/*
 * Feeds a table of command lines to split_shell_words and compares the words or the error that
 * come back. The rows cover blanks, both kinds of quotes, backslashes, comments and unclosed
 * quotes. They pin a split that follows shell quoting but expands nothing, so $EDITOR, ~ and *.md
 * stay as typed.
 */
#include "src/editor/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ko {
namespace {

struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> words;  // expected when error is empty
  std::string error;
};

TEST(SplitShellWordsTest, Cases) {
  // A closing quote does not end a word, only a blank outside quotes does: a'b c'd"e f"g is the
  // one word "ab cde fg". A # opens a comment only at the start of a word, and the comment stops
  // at the newline. The non-ASCII literals are split because the d would otherwise be read as a
  // digit of the hex escape.
  const SplitCase cases[] = {
      {"empty", "", {}, ""},
      {"blanks only", " \t\n ", {}, ""},
      {"one word", "vim", {"vim"}, ""},
      {"program and flag", "code --wait", {"code", "--wait"}, ""},
      {"runs of separators", "  a \t b\n\nc  ", {"a", "b", "c"}, ""},
      {"single quotes keep blanks", "'/opt/My Editor/ed' -n", {"/opt/My Editor/ed", "-n"}, ""},
      {"single quotes keep backslash and dollar", R"('a\b $HOME')", {R"(a\b $HOME)"}, ""},
      {"double quotes keep blanks", R"("a b" c)", {"a b", "c"}, ""},
      {"double quote escapes", R"("\$ \` \" \\")", {R"($ ` " \)"}, ""},
      {"backslash before other char stays inside double quotes",
       R"("a\nb\ c")",
       {R"(a\nb\ c)"},
       ""},
      {"escaped newline inside double quotes is removed", "\"a\\\nb\"", {"ab"}, ""},
      {"no expansion", "$EDITOR ~ *.md `id` $(id)", {"$EDITOR", "~", "*.md", "`id`", "$(id)"}, ""},
      {"backslash outside quotes", R"(a\ b \'c \\)", {"a b", "'c", R"(\)"}, ""},
      {"backslash newline joins", "ab\\\ncd", {"abcd"}, ""},
      {"backslash newline between words", "a \\\n b", {"a", "b"}, ""},
      {"trailing backslash stays", R"(a\)", {R"(a\)"}, ""},
      {"quotes inside a word", R"(a'b c'd"e f"g)", {"ab cde fg"}, ""},
      {"empty quotes are a word", R"(vi '' "")", {"vi", "", ""}, ""},
      {"comment at start", "# nothing here", {}, ""},
      {"comment after words", "vi -n # the rest\nnext", {"vi", "-n", "next"}, ""},
      {"hash inside a word is literal", "a#b 'c'#d", {"a#b", "c#d"}, ""},
      {"quoted hash is literal", "'#x'", {"#x"}, ""},
      {"non-ascii word",
       "\xc3\xa9"
       "dit '\xe2\x9c\x93 x'",
       {"\xc3\xa9"
        "dit",
        "\xe2\x9c\x93 x"},
       ""},
      {"unclosed double quote", R"(vi "file)", {}, "missing closing quote"},
      {"unclosed single quote", "vi 'x", {}, "missing closing quote"},
      {"escaped closing double quote leaves it open", R"("a\")", {}, "missing closing quote"},
      {"lone double quote", "\"", {}, "missing closing quote"},
  };
  for (const auto& c : cases) {
    AppResult<std::vector<std::string>> r = split_shell_words(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.words) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace ko
