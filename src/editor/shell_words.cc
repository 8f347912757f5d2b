/*
 * Splits the text in one left-to-right pass that holds a single unfinished word and a flag for
 * whether it has begun. Between words the scan discards separators, joined lines and comments;
 * within a word it consumes one quoted run, escape or plain character at a time, and a separator
 * completes the word. An unclosed quote ends the pass with an error, and the words gathered so far
 * are dropped.
 */
#include "src/editor/shell_words.h"

#include <utility>

namespace ko {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

AppResult<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has started, possibly still empty ('')
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (!in_word) {
      if (is_separator(c)) {
        ++i;
        continue;
      }
      if (c == '\\' && i + 1 < n && text[i + 1] == '\n') {
        i += 2;  // a joined line between words starts no word
        continue;
      }
      // Tested only between words, so a#b stays one word. The newline is left for the separator
      // check.
      if (c == '#') {
        while (i < n && text[i] != '\n') ++i;
        continue;
      }
      in_word = true;
    }
    if (is_separator(c)) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return AppError("missing closing quote");
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          const char e = text[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word.push_back(e);
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) return AppError("missing closing quote");
    } else if (c == '\\') {
      if (i + 1 == n) {
        word.push_back('\\');
        ++i;
      } else if (text[i + 1] == '\n') {
        i += 2;
      } else {
        word.push_back(text[i + 1]);
        i += 2;
      }
    } else {
      word.push_back(c);
      ++i;
    }
  }
  // Text that ends without a separator still has its last word pending here.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace ko
