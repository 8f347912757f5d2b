// TextHandler::update and update_by_line: the sequence diff of the old and
// the new text (by characters, or by line ids) replayed as text edits. The
// diff reports edits at positions of the two inputs in non-decreasing old
// order; each hook keeps where the live text stands against the old one.
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/fatal.h"
#include "kelp/base/utf8.h"
#include "kelp/internal/diff/line_tokens.h"
#include "kelp/internal/handler/text_handler.h"

namespace kelp {

namespace {

// Counts characters without decoding: a UTF-8 continuation byte has the form 10xxxxxx, so masking
// with 0xC0 gives 0x80 and adds nothing. A two-byte character such as C3 A9 counts once, for its
// lead byte. The result is the scalar count for valid UTF-8.
uint64_t char_count(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// The hooks' edits: after the first that fails the rest are skipped, and
// the update returns that error.
struct Edits {
  const TextHandler& handler;
  Result<void> error;

  bool failed() const { return !error.ok(); }
  // The argument is evaluated before the call, so the edit has already run when its result gets
  // here. That is why the hooks test failed() first: run() keeps the first error but cannot hold
  // back an edit.
  void run(Result<void> r) {
    if (!failed()) error = std::move(r);
  }
};

// Replays a character diff on the live text. Turning "abcd" into "aXd" may arrive as del(1, 2),
// which deletes two characters at 1, then insert(3, 1, 1), which puts X at 1 and leaves the live
// position at 2.
class CharDiffHook : public SequenceDiffHook {
 public:
  CharDiffHook(const TextHandler& handler, const std::vector<uint32_t>& new_chars)
      : edits(Edits{handler, {}}), new_chars_(new_chars) {}

  Edits edits;

  void del(size_t old_index, size_t len) override {
    if (edits.failed()) return;
    current_pos_ += old_index - last_old_index_;
    edits.run(edits.handler.delete_(current_pos_, len, TextUnit::Unicode));
    // The old text is consumed up to here, but current_pos_ stays: what followed the deleted
    // characters has moved up to it.
    last_old_index_ = old_index + len;
  }

  void insert(size_t old_index, size_t new_index, size_t len) override {
    if (edits.failed()) return;
    if (last_old_index_ < old_index) {
      current_pos_ += old_index - last_old_index_;
      last_old_index_ = old_index;
    }
    // The length is compared with what remains after new_index, so the test cannot overflow as
    // new_index + len could.
    if (new_index > new_chars_.size() || len > new_chars_.size() - new_index) {
      fatal("range end index out of range for slice");
    }
    std::string text;
    text.reserve(len);
    for (size_t i = new_index; i < new_index + len; ++i) append_utf8(text, new_chars_[i]);
    edits.run(edits.handler.insert(current_pos_, text, TextUnit::Unicode));
    current_pos_ += len;
  }

 private:
  const std::vector<uint32_t>& new_chars_;
  size_t last_old_index_ = 0;
  uint64_t current_pos_ = 0;  // in characters, where last_old_index_ stands in the live text
};

// The same replay with line ids as the diff's units. Indices count lines while edits count
// characters, so distances are summed from the token table, which still holds the old lines after
// they have left the live text.
class LineDiffHook : public SequenceDiffHook {
 public:
  LineDiffHook(const TextHandler& handler, LineTokens tokens) : edits(Edits{handler, {}}), tokens_(std::move(tokens)) {}

  Edits edits;

  const LineTokens& tokens() const { return tokens_; }

  void del(size_t old_index, size_t n) override {
    if (edits.failed()) return;
    if (old_index != last_old_index_) {
      if (!(last_old_index_ < old_index)) fatal("assertion failed: self.last_old_index < old_index");
      current_pos_ += old_chars(last_old_index_, old_index);
    }
    last_old_index_ = old_index + n;
    edits.run(edits.handler.delete_(current_pos_, old_chars(old_index, old_index + n), TextUnit::Unicode));
  }

  void insert(size_t old_index, size_t new_index, size_t n) override {
    if (edits.failed()) return;
    if (last_old_index_ < old_index) {
      current_pos_ += old_chars(last_old_index_, old_index);
      last_old_index_ = old_index;
    }
    const std::vector<uint32_t>& lines = tokens_.new_ids;
    if (new_index > lines.size() || n > lines.size() - new_index) fatal("range end index out of range for slice");
    std::string text;
    for (size_t i = new_index; i < new_index + n; ++i) text += tokens_.line(lines[i]);
    edits.run(edits.handler.insert(current_pos_, text, TextUnit::Unicode));
    // Advances by the characters inserted, not by n, which counts lines.
    current_pos_ += char_count(text);
  }

 private:
  // The characters of the old lines [from, to).
  uint64_t old_chars(size_t from, size_t to) const {
    uint64_t n = 0;
    for (size_t i = from; i < to; ++i) n += char_count(tokens_.line(tokens_.old_ids[i]));
    return n;
  }

  LineTokens tokens_;
  size_t last_old_index_ = 0;
  uint64_t current_pos_ = 0;
};

// An edit's error takes precedence over the diff's own result, whatever that was.
Result<SequenceDiffResult> finish(SequenceDiffResult r, Edits& edits) {
  if (edits.failed()) return std::move(edits.error).error();
  return r;
}

}  // namespace

Result<SequenceDiffResult> TextHandler::update(std::string_view text, TextUpdateOptions options) const {
  if (!is_valid_utf8(text)) return KelpError::ArgErr(std::string(kTextNotUtf8));
  std::vector<uint32_t> old_chars = utf8_scalars(to_string());
  std::vector<uint32_t> new_chars = utf8_scalars(text);
  // The hook keeps a reference to new_chars, so the vector must outlive it. old_chars is a
  // snapshot taken before the first edit, and the diff's old indices refer to it throughout.
  CharDiffHook hook(*this, new_chars);
  SequenceDiffResult r =
      sequence_diff(hook, SequenceDiffOptions{options.timeout, options.refined}, old_chars, new_chars);
  return finish(r, hook.edits);
}

Result<SequenceDiffResult> TextHandler::update_by_line(std::string_view text, TextUpdateOptions options) const {
  if (!is_valid_utf8(text)) return KelpError::ArgErr(std::string(kTextNotUtf8));
  LineDiffHook hook(*this, LineTokens::build(to_string(), text));
  std::vector<uint32_t> old_lines = hook.tokens().old_ids;
  std::vector<uint32_t> new_lines = hook.tokens().new_ids;
  SequenceDiffResult r =
      sequence_diff(hook, SequenceDiffOptions{options.timeout, options.refined}, old_lines, new_lines);
  return finish(r, hook.edits);
}

}  // namespace kelp
