/*
 * Keeps a flat list of styled retains, inserts and deletes compact while it is built, and converts
 * it to and from JSON and debug text. Reading JSON goes through push, so the result follows the
 * same merging and ordering as a delta built in code and may hold fewer items than the input
 * array. Comparison and output work on the items as stored.
 */
#include "kelp/internal/diff/text_seq_delta.h"

// GCC 12 at -O3 reports the moved-from string-slice alternative of an item as
// maybe uninitialized; every item here is fully constructed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <nlohmann/json.hpp>
#include <utility>

#include "kelp/common/error.h"
#include "kelp/common/text_delta.h"

namespace kelp {

namespace {

std::string attrs_debug(const TextAttributes& a) {
  std::string meta = TextMeta{a}.debug_string();
  // Drops the 9 characters of "TextMeta(" and the closing parenthesis, 10 in all: "TextMeta({})"
  // has 12 and leaves the 2 of "{}".
  return meta.substr(9, meta.size() - 10);  // "TextMeta({...})" without its name
}

}  // namespace

bool operator==(const TextSeqDeltaItem& a, const TextSeqDeltaItem& b) {
  // Checking the alternative first lets the branches below read the same one from b without a
  // test.
  if (a.v.index() != b.v.index() || !text_attributes_eq(a.attributes, b.attributes)) return false;
  if (const auto* r = std::get_if<TextSeqDeltaItem::Retain>(&a.v)) {
    return r->retain == std::get<TextSeqDeltaItem::Retain>(b.v).retain;
  }
  if (const auto* i = std::get_if<TextSeqDeltaItem::Insert>(&a.v)) {
    return i->insert == std::get<TextSeqDeltaItem::Insert>(b.v).insert;
  }
  return std::get<TextSeqDeltaItem::Delete>(a.v).del == std::get<TextSeqDeltaItem::Delete>(b.v).del;
}

std::string TextSeqDeltaItem::debug_string() const {
  std::string attrs = ", attributes: " + attrs_debug(attributes) + " }";
  if (const auto* r = std::get_if<Retain>(&v)) return "Retain { retain: " + std::to_string(r->retain) + attrs;
  if (const auto* i = std::get_if<Insert>(&v)) return "Insert { insert: " + i->insert.debug_string() + attrs;
  return "Delete { delete: " + std::to_string(std::get<Delete>(v).del) + attrs;
}

void TextSeqDelta::push(TextSeqDeltaItem n) {
  if (vec_.empty()) {
    vec_.push_back(std::move(n));
    return;
  }
  // j is the item the new one will follow, and so the one it may merge with.
  size_t j = vec_.size() - 1;
  // Adjacent deletes add up whatever attributes they hold.
  if (n.is_delete() && vec_[j].is_delete()) {
    std::get<TextSeqDeltaItem::Delete>(vec_[j].v).del += std::get<TextSeqDeltaItem::Delete>(n.v).del;
    return;
  }
  if (n.is_insert() && vec_[j].is_delete()) {
    // The insert goes in front of the trailing delete, merging with what
    // precedes that delete where it can.
    if (j == 0) {
      vec_.insert(vec_.begin(), std::move(n));
      return;
    }
    // With "ab" and a delete of 2 stored, inserting "c" with the attributes of "ab" tries to
    // extend "ab" and leaves the delete last.
    --j;
  }
  TextSeqDeltaItem& l = vec_[j];
  if (text_attributes_eq(l.attributes, n.attributes)) {
    if (auto* li = std::get_if<TextSeqDeltaItem::Insert>(&l.v)) {
      // The strings may refuse to merge even when the attributes match; the insert then becomes an
      // item of its own below.
      if (auto* ni = std::get_if<TextSeqDeltaItem::Insert>(&n.v); ni && li->insert.try_merge(ni->insert)) return;
    } else if (auto* lr = std::get_if<TextSeqDeltaItem::Retain>(&l.v)) {
      if (auto* nr = std::get_if<TextSeqDeltaItem::Retain>(&n.v)) {
        lr->retain += nr->retain;
        return;
      }
    }
  }
  // This is the end of the list for a plain append, or the slot just before the trailing delete
  // when j was moved back.
  vec_.insert(vec_.begin() + static_cast<std::ptrdiff_t>(j + 1), std::move(n));
}

nlohmann::json TextSeqDelta::to_json() const {
  nlohmann::json out = nlohmann::json::array();
  for (const TextSeqDeltaItem& it : vec_) {
    nlohmann::json o = nlohmann::json::object();
    if (const auto* r = std::get_if<TextSeqDeltaItem::Retain>(&it.v)) {
      o["retain"] = r->retain;
    } else if (const auto* i = std::get_if<TextSeqDeltaItem::Insert>(&it.v)) {
      o["insert"] = i->insert.to_json();
    } else {
      o["delete"] = std::get<TextSeqDeltaItem::Delete>(it.v).del;
    }
    // Attributes held by a delete are left out of the JSON.
    if (!it.is_delete() && !it.attributes.empty()) o["attributes"] = text_attributes_to_json(it.attributes);
    out.push_back(std::move(o));
  }
  return out;
}

Result<TextSeqDelta> TextSeqDelta::from_json(std::string_view text) {
  // A parse error returns here, before any item is pushed.
  KELP_ASSIGN_OR_RETURN(std::vector<TextDelta> items, text_deltas_from_json(text));
  TextSeqDelta out;
  for (TextDelta& d : items) {
    if (auto* r = std::get_if<TextDelta::Retain>(&d.v)) {
      out.push(TextSeqDeltaItem::retain(r->retain, r->attributes.value_or(TextAttributes{})));
    } else if (auto* i = std::get_if<TextDelta::Insert>(&d.v)) {
      out.push(TextSeqDeltaItem::insert(StringSlice(std::move(i->insert)), i->attributes.value_or(TextAttributes{})));
    } else {
      out.push(TextSeqDeltaItem::del(std::get<TextDelta::Delete>(d.v).del));
    }
  }
  return out;
}

std::string TextSeqDelta::debug_string() const {
  std::string s = "SeqDelta { vec: [";
  for (size_t i = 0; i < vec_.size(); ++i) s += (i ? ", " : "") + vec_[i].debug_string();
  return s + "] }";
}

}  // namespace kelp
