// TextSeqDelta: the plain vector form of a text delta, items that keep,
// insert or delete characters, each with an attribute map (empty when it
// has none). Inserted text is a StringSlice: a view of the text arena, or
// owned text.
//
// Built through push, it stays canonical: no two adjacent deletes, no insert
// directly after a delete (it goes in front of it), and adjacent retains or
// inserts with equal attributes are one item where their values join (an
// owned text takes any following text by copy; a view only the view that
// continues it in the same buffer).
#ifndef KELP_INTERNAL_DIFF_TEXT_SEQ_DELTA_H_
#define KELP_INTERNAL_DIFF_TEXT_SEQ_DELTA_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/internal/arena/string_slice.h"
#include "kelp/internal/diff/text_meta.h"

namespace kelp {

struct TextSeqDeltaItem {
  struct Retain {
    uint64_t retain = 0;
  };
  struct Insert {
    StringSlice insert;
  };
  struct Delete {
    uint64_t del = 0;
  };
  std::variant<Retain, Insert, Delete> v;
  TextAttributes attributes;

  static TextSeqDeltaItem retain(uint64_t n, TextAttributes a = {}) { return {Retain{n}, std::move(a)}; }
  static TextSeqDeltaItem insert(StringSlice s, TextAttributes a = {}) { return {Insert{std::move(s)}, std::move(a)}; }
  static TextSeqDeltaItem del(uint64_t n, TextAttributes a = {}) { return {Delete{n}, std::move(a)}; }

  bool is_retain() const { return std::holds_alternative<Retain>(v); }
  bool is_insert() const { return std::holds_alternative<Insert>(v); }
  bool is_delete() const { return std::holds_alternative<Delete>(v); }

  friend bool operator==(const TextSeqDeltaItem& a, const TextSeqDeltaItem& b);
  // "Retain { retain: 2, attributes: {} }", "Insert { insert: StringSlice {
  // bytes: \"a\" }, attributes: {...} }", "Delete { delete: 1, attributes: {} }".
  std::string debug_string() const;
};

class TextSeqDelta {
 public:
  const std::vector<TextSeqDeltaItem>& vec() const { return vec_; }
  bool empty() const { return vec_.empty(); }

  // Appends one item, merging it with the end of the delta as drawn above.
  void push(TextSeqDeltaItem item);

  // A JSON array of objects: {"retain": n, "attributes"?}, {"insert":
  // text, "attributes"?} (attributes only when there are any), {"delete": n}.
  nlohmann::json to_json() const;
  // The delta built by pushing the items of a JSON array in order. Errors:
  // DecodeError ("Invalid delta item: ..." for a bad element).
  static Result<TextSeqDelta> from_json(std::string_view text);

  friend bool operator==(const TextSeqDelta& a, const TextSeqDelta& b) { return a.vec_ == b.vec_; }
  std::string debug_string() const;

 private:
  std::vector<TextSeqDeltaItem> vec_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_TEXT_SEQ_DELTA_H_
