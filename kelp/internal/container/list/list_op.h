// List, movable-list and text operations: the runs of deletions they carry
// (DeleteSpan, DeleteSpanWithId), their stored form inside changes
// (StoredListOp: content referred to by arena ranges and byte slices) and
// their input form inside a transaction (ListOp: content by value).
//
// A DeleteSpan {pos, signed_len} is a run of single deletions:
//   signed_len > 0  forward: each deletion at pos (the list closes up), so
//                   it covers positions [pos, pos + signed_len)
//   signed_len < 0  backward (deleting towards the front): it covers
//                   [pos + signed_len + 1, pos + 1)
//   |signed_len| 1  a single deletion, continuable in both directions
// The ids of the deleted elements run upwards from `id_start` with the
// position, so a backward run's id_start is that of its lowest position.
#ifndef KELP_INTERNAL_CONTAINER_LIST_LIST_OP_H_
#define KELP_INTERNAL_CONTAINER_LIST_LIST_OP_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/internal/container/list/slice_range.h"
#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {

struct DeleteSpan {
  int64_t pos = 0;
  int64_t signed_len = 0;

  bool operator==(const DeleteSpan&) const = default;

  // |signed_len|, negated in unsigned arithmetic: -2^63 has no positive
  // counterpart in int64_t.
  uint64_t atom_len() const {
    uint64_t bits = static_cast<uint64_t>(signed_len);
    return signed_len < 0 ? uint64_t{0} - bits : bits;
  }
  // +1 for a forward run, -1 otherwise.
  int64_t direction() const { return signed_len > 0 ? 1 : -1; }
  // Where the next deletion must happen to continue the run.
  int64_t next_pos() const { return signed_len > 0 ? pos : pos + signed_len; }
  // Where a single deletion just before the run must have happened.
  int64_t prev_pos() const { return signed_len > 0 ? pos : pos + 1; }
  // The covered positions [start, end) of the list before the run.
  int64_t start() const { return signed_len > 0 ? pos : pos + signed_len + 1; }
  int64_t end() const { return signed_len > 0 ? pos + signed_len : pos + 1; }

  // Whether `next` continues this run by position.
  bool positions_continue(const DeleteSpan& next) const;
  // Extends the run by `next`; pos never changes. Requires
  // positions_continue(next) (fatal otherwise).
  void merge(const DeleteSpan& next);

  // "DeleteSpan { pos: 5, signed_len: -2 }"
  std::string debug_string() const;
};

struct DeleteSpanWithId {
  ID id_start;  // id of the element at the span's lowest position
  DeleteSpan span;

  bool operator==(const DeleteSpanWithId&) const = default;

  uint64_t atom_len() const { return span.atom_len(); }
  // Positions continue and the ids continue in the merged direction.
  bool is_mergeable(const DeleteSpanWithId& next) const;
  // id_start takes the smaller counter, then the spans merge.
  void merge(const DeleteSpanWithId& next);
  // The deletions [from, to) of the run (counter sums saturate).
  DeleteSpanWithId slice(uint64_t from, uint64_t to) const;

  // "DeleteSpanWithId { id_start: 10@1, span: DeleteSpan { ... } }"
  std::string debug_string() const;
};

// A list, movable-list or text op as a change stores it.
class StoredListOp {
 public:
  struct Insert {
    SliceRange slice;
    uint64_t pos = 0;
    bool operator==(const Insert&) const = default;
  };
  struct InsertText {
    BytesSlice slice;  // UTF-8 bytes of the inserted text
    uint32_t unicode_start = 0;
    uint32_t unicode_len = 0;  // in characters
    uint32_t pos = 0;
    bool operator==(const InsertText& o) const {
      return slice == o.slice && unicode_start == o.unicode_start && unicode_len == o.unicode_len && pos == o.pos;
    }
  };
  using Delete = DeleteSpanWithId;
  struct Move {
    uint32_t from = 0;
    IdLp elem_id;
    uint32_t to = 0;
    bool operator==(const Move&) const = default;
  };
  struct Set {
    IdLp elem_id;
    KelpValue value;
    bool operator==(const Set& o) const { return elem_id == o.elem_id && value == o.value; }
  };
  struct StyleStart {
    uint32_t start = 0;
    uint32_t end = 0;
    InternalString key;
    KelpValue value;
    uint8_t info = 0;  // style flags
    bool operator==(const StyleStart& o) const {
      return start == o.start && end == o.end && key == o.key && value == o.value && info == o.info;
    }
  };
  struct StyleEnd {
    bool operator==(const StyleEnd&) const = default;
  };
  using Variant = std::variant<Insert, InsertText, Delete, Move, Set, StyleStart, StyleEnd>;

  StoredListOp(Insert v) : v_(std::move(v)) {}      // NOLINT: a variant case
  StoredListOp(InsertText v) : v_(std::move(v)) {}  // NOLINT
  StoredListOp(Delete v) : v_(std::move(v)) {}      // NOLINT
  StoredListOp(Move v) : v_(std::move(v)) {}        // NOLINT
  StoredListOp(Set v) : v_(std::move(v)) {}         // NOLINT
  StoredListOp(StyleStart v) : v_(std::move(v)) {}  // NOLINT
  StoredListOp(StyleEnd v) : v_(v) {}               // NOLINT

  // A Delete of `len` deletions at `pos`; len 0 is a fatal stop.
  static StoredListOp new_del(ID id_start, int64_t pos, int64_t len);

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get() {
    return std::get_if<T>(&v_);
  }

  // Insert: slice length; InsertText: unicode_len; Delete: |signed_len|;
  // every other variant 1.
  uint64_t atom_len() const;
  bool is_mergeable(const StoredListOp& next) const;
  // Requires is_mergeable(next).
  void merge(const StoredListOp& next);
  // Atoms [from, to) of the op; single-atom variants only whole.
  StoredListOp slice(uint64_t from, uint64_t to) const;

  bool operator==(const StoredListOp& o) const { return v_ == o.v_; }

  std::string debug_string() const;

 private:
  Variant v_;
};

// The inserted content of a list insert in input form.
class ListSlice {
 public:
  // The bytes of a text slice, valid while the slice is (and, borrowed,
  // while the caller keeps them).
  struct RawStr {
    std::string_view text;
    uint32_t unicode_len = 0;  // in characters
  };

  // Values borrowed from the caller, valid while the caller keeps them.
  static ListSlice borrowed(std::span<const KelpValue> values);
  static ListSlice owned(std::vector<KelpValue> values);
  // Text; its unicode length is counted here.
  static ListSlice raw_str(std::string text);
  static ListSlice raw_str(std::string text, uint32_t unicode_len);
  // Text of `unicode_len` characters borrowed from the caller, valid while
  // the caller keeps it: a local edit's op lives only through its call.
  static ListSlice borrowed_str(std::string_view text, uint32_t unicode_len);

  bool is_text() const { return kind_ == Kind::kText || kind_ == Kind::kBorrowedText; }
  bool is_borrowed() const { return kind_ == Kind::kBorrowed; }
  std::optional<RawStr> text() const {
    if (kind_ == Kind::kText) return RawStr{text_, text_len_};
    if (kind_ == Kind::kBorrowedText) return RawStr{borrowed_text_, text_len_};
    return std::nullopt;
  }
  // The values of a borrowed or owned list (empty for text).
  std::span<const KelpValue> values() const;
  // Values, or characters of a text.
  uint64_t atom_len() const;
  // Items [from, to): a borrowed sub-range, owned copies, or the characters.
  ListSlice slice(uint64_t from, uint64_t to) const;

 private:
  enum class Kind : uint8_t { kBorrowed, kOwned, kText, kBorrowedText };
  Kind kind_ = Kind::kOwned;
  uint32_t text_len_ = 0;  // characters of a text
  std::span<const KelpValue> borrowed_;
  std::vector<KelpValue> owned_;
  std::string text_;
  std::string_view borrowed_text_;
};

// A list op in input form: content by value.
class ListOp {
 public:
  struct Insert {
    ListSlice slice;
    uint64_t pos = 0;
  };
  // Text the edit has put into the text arena already, as it is stored.
  using InsertText = StoredListOp::InsertText;
  using Delete = DeleteSpanWithId;
  using Move = StoredListOp::Move;
  using Set = StoredListOp::Set;
  using StyleStart = StoredListOp::StyleStart;
  using StyleEnd = StoredListOp::StyleEnd;
  using Variant = std::variant<Insert, InsertText, Delete, Move, Set, StyleStart, StyleEnd>;

  // An insert is moved in once: its slice is the op's bulk.
  ListOp(Insert&& v) : v_(std::move(v)) {}    // NOLINT: a variant case
  ListOp(const Insert& v) : v_(v) {}          // NOLINT
  ListOp(InsertText v) : v_(std::move(v)) {}  // NOLINT
  ListOp(Delete v) : v_(std::move(v)) {}      // NOLINT
  ListOp(Move v) : v_(std::move(v)) {}        // NOLINT
  ListOp(Set v) : v_(std::move(v)) {}         // NOLINT
  ListOp(StyleStart v) : v_(std::move(v)) {}  // NOLINT
  ListOp(StyleEnd v) : v_(v) {}               // NOLINT

  // A Delete of `len` deletions at `pos`; len 0 is a fatal stop.
  static ListOp new_del(ID id_start, int64_t pos, int64_t len);

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get_mut() {
    return std::get_if<T>(&v_);
  }

  uint64_t atom_len() const;
  // In input form only two deletes fold; inserts never do.
  bool is_mergeable(const ListOp& next) const;
  void merge(const ListOp& next);

 private:
  Variant v_;
};

// The byte offset of character `n` in UTF-8 text (the byte length when n is
// the character count or more).
size_t utf8_char_offset(std::string_view text, uint64_t n);
// The same for text of `count` characters, in constant time when it is
// ASCII and else read from the nearer end.
size_t utf8_char_offset(std::string_view text, uint64_t count, uint64_t n);
// The number of characters of UTF-8 text.
uint32_t utf8_char_count(std::string_view text);

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_LIST_LIST_OP_H_
