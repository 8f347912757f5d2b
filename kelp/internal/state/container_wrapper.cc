/*
 * Parses and writes container records, and takes a wrapper from raw record to value to state. The
 * header scan finds where the body starts (value_offset_), and decoding the value finds where the
 * state part starts (state_offset_). Decoding the state needs the value and that second offset, so
 * the steps run in this order, except for trees and for maps opened for change. Access for change
 * drops record and value, after which encode builds a new record from the state. The visit
 * functions instead hand entries to a visitor from whatever form is held and store nothing. On a
 * refused wrapper, reads of value or state return its error first.
 */
#include "kelp/internal/state/container_wrapper.h"

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/internal/state/compact_skip.h"

namespace kelp {

namespace {

// Codes above 4 keep their byte inside the Unknown kind, so record_kind_byte can write the same
// byte back: 3 becomes Tree, while 9 becomes Unknown(9) and is written as 9 again.
ContainerType kind_from_record_byte(uint8_t b) {
  return b <= 4 ? ContainerType::from_code(b) : ContainerType::unknown(b);
}

uint8_t record_kind_byte(ContainerType t) { return t.kind == ContainerType::Unknown ? t.unknown_code : t.to_code(); }

KelpError unsupported(ContainerType kind) {
  return KelpError::DecodeError("Cannot decode the state of a " + kind.to_string() + " container in this build");
}

// A record header as laid out: the parent id, when there is one, is checked
// but left where it lies (parent_at), so that reading every record of a
// document does not intern the same root names once per record.
struct HeaderLayout {
  ContainerType kind;
  uint64_t depth = 0;
  // Offset of the id itself, counted from the start of the record and past the flag byte; empty
  // when the flag is 0. With a one-byte depth it is 3 (kind, depth, flag).
  std::optional<size_t> parent_at;
  size_t body_offset = 0;
};

// The reads follow the byte layout, so the reader's position after the last one is the header's
// length. For 00 01 00 that gives Map, depth 1, no parent and body_offset 3. The body is not
// looked at: a record that ends right after its header passes here, and only the body's own
// decoder can reject it.
Result<HeaderLayout> scan_record_header(ByteView record) {
  auto bad = [] { return KelpError::DecodeError("Invalid container state record header"); };
  CompactReader r(record);
  HeaderLayout h;
  auto kind = r.read_u8();
  if (!kind) return bad();
  h.kind = kind_from_record_byte(*kind);
  auto depth = r.read_leb128_u64();
  if (!depth) return bad();
  h.depth = *depth;
  auto flag = r.read_u8();
  if (!flag || *flag > 1) return bad();
  if (*flag == 1) {
    h.parent_at = r.position();
    if (!skip_container_id(r).ok()) return bad();
  }
  h.body_offset = r.position();
  return h;
}

// A shallow value already decoded, as entries.
void visit_kelp_value(const KelpValue& value, ContainerValueVisitor& v) {
  // Map entries carry their key, list elements an empty one, and a string is a single entry even
  // when it is empty. Other values, such as the null of an Unknown container, produce no entry.
  if (value.is_map()) {
    for (const auto& [k, e] : value.as_map()) v.entry(k, ValueView::of(e));
  } else if (value.is_list()) {
    for (const KelpValue& e : value.as_list()) v.entry({}, ValueView::of(e));
  } else if (value.is_string()) {
    v.entry({}, ValueView::of(value));
  }
}

// A tree's live meta maps, for a visitor that wants no node values.
void visit_tree_metas(const TreeState& tree, ContainerValueVisitor& v) {
  tree.for_each_live_meta([&](const ContainerID& meta) {
    ValueView e;
    e.kind = ValueView::Kind::Container;
    // The view points at the id given to this callback and does not copy it, so the visitor gets
    // it for the duration of the entry call.
    e.container = &meta;
    v.entry({}, e);
  });
}

// The value part of `body` for a record of `kind`, as entries.
Result<void> visit_body_value(ContainerType kind, std::span<const uint8_t> body, ContainerValueVisitor& v) {
  switch (kind.kind) {
    case ContainerType::Map: return MapState::visit_value(body, v);
    case ContainerType::List:
    case ContainerType::MovableList: {
      auto failed = [] { return KelpError::DecodeError("Decode list value failed"); };
      CompactReader r(body);
      auto n = r.read_leb128_u64();
      if (!n) return failed();
      ValueViewHolder holder;
      // The count comes from the record and nothing is reserved from it; a count larger than the
      // data fails at the first element that cannot be read. By then the earlier elements have
      // already reached the visitor, so an error can follow a partial visit.
      for (uint64_t i = 0; i < *n; ++i) {
        auto e = read_value_view(r, holder);
        if (!e) return failed();
        v.entry({}, *e);
      }
      return {};
    }
    // One entry for the whole text; the state part behind the string is not read.
    case ContainerType::Text: {
      CompactReader r(body);
      auto s = r.read_str();
      if (!s) return KelpError::DecodeError("Decode text value failed");
      ValueView text;
      text.kind = ValueView::Kind::String;
      text.bytes = *s;
      v.entry({}, text);
      return {};
    }
    case ContainerType::Tree: {
      // The body is the state alone: its value is read from the state.
      KELP_ASSIGN_OR_RETURN(TreeState tree, TreeState::decode_snapshot(body, ContainerIdx{}, 0));
      // The tree decoded above is a local that ends with this visit, which is why an empty handle
      // and peer 0 are enough for it. A visitor that declines node values gets just the meta maps,
      // and the tree's value is not built.
      if (!v.wants_tree_values()) {
        visit_tree_metas(tree, v);
      } else {
        visit_kelp_value(tree.get_value(), v);
      }
      return {};
    }
    case ContainerType::Unknown: return {};
  }
  return {};
}

}  // namespace

Result<void> check_record_kind(const ContainerID& id, ContainerType record_kind) {
  if (record_kind == id.container_type()) return {};
  return KelpError::DecodeError("The state record of " + id.to_string() + " is of kind " + record_kind.to_string());
}

Result<void> check_record_kind_of(const ContainerID& id, ByteView record) {
  // Must come before record[0] is read, which has no byte to give on an empty record.
  if (record.empty()) return KelpError::DecodeError("Invalid container state record header");
  return check_record_kind(id, kind_from_record_byte(record[0]));
}

Result<void> visit_record_value(ByteView record, const ContainerID& id, ContainerValueVisitor& v) {
  KELP_ASSIGN_OR_RETURN(auto h, scan_record_header(record));
  // Checked before the body is read, since the body is interpreted by the record's kind: a list
  // record under a map's key would otherwise be delivered as keyless list entries.
  KELP_TRY(check_record_kind(id, h.kind));
  return visit_body_value(h.kind, record.subspan(h.body_offset), v);
}

Result<RecordHeader> read_record_header(ByteView record) {
  KELP_ASSIGN_OR_RETURN(auto layout, scan_record_header(record));
  RecordHeader h;
  h.kind = layout.kind;
  h.depth = layout.depth;
  // The scan has only stepped over the parent id; this second reader starts at its first byte and
  // builds the actual ContainerID.
  if (layout.parent_at) {
    CompactReader r(record.subspan(*layout.parent_at));
    auto parent = ContainerID::deserialize(r);
    if (!parent) return KelpError::DecodeError("Invalid container state record header");
    h.parent = std::move(*parent);
  }
  h.body_offset = layout.body_offset;
  return h;
}

// The inverse of scan_record_header, with the fields in the same order. A root map of depth 1
// gives 00 01 00; a depth of 200 takes two bytes, C8 01.
void write_record_header(std::vector<uint8_t>& out, ContainerType kind, uint64_t depth,
                         const std::optional<ContainerID>& parent) {
  write_u8(out, record_kind_byte(kind));
  write_uleb128(out, depth);
  if (parent) {
    write_u8(out, 1);
    parent->serialize(out);
  } else {
    write_u8(out, 0);
  }
}

// An unregistered handle is a caller's error and stops the program, while an unknown depth can
// come from data and is returned. The wrapper starts with a state alone and flushed_ false, so it
// counts as changed and decoded_state_mut can serve it at once.
Result<ContainerWrapper> ContainerWrapper::new_empty(ContainerState state, ContainerIdx idx, const SharedArena& arena) {
  ContainerWrapper w;
  std::optional<ContainerID> id = arena.idx_to_id(idx);
  if (!id) fatal("ContainerWrapper::new_empty for an unregistered container " + idx.to_string());
  w.kind_ = id->container_type();
  if (std::optional<ContainerIdx> p = arena.get_parent(idx)) {
    // Set directly, with parent_at_ left empty, so parent() does not look for a record this
    // wrapper does not have.
    w.parent_ = arena.idx_to_id(*p);
  }
  std::optional<uint16_t> depth = arena.get_depth(idx);
  if (!depth) return KelpError::DecodeError("The place of container " + id->to_string() + " is not known");
  w.depth_ = *depth;
  w.state_ = std::move(state);
  return w;
}

Result<ContainerWrapper> ContainerWrapper::new_from_bytes(Bytes record) {
  // The parent id is decoded only when asked for.
  KELP_ASSIGN_OR_RETURN(auto h, scan_record_header(record.view()));
  ContainerWrapper w;
  // The kind is the record's own claim; there is no id here to compare it with.
  w.kind_ = h.kind;
  w.depth_ = h.depth;
  w.parent_at_ = h.parent_at;
  w.value_offset_ = h.body_offset;
  w.record_ = std::move(record);
  w.flushed_ = true;
  return w;
}

ContainerWrapper ContainerWrapper::refused_placeholder(ContainerType kind, KelpError error) {
  ContainerWrapper w;
  w.kind_ = kind;
  w.refused_ = std::move(error);
  // Marked flushed because there is nothing to write: with neither record nor state, encode
  // returns empty bytes.
  w.flushed_ = true;
  return w;
}

void ContainerWrapper::refuse(KelpError error) {
  // The first error stays; refusing again does not replace it.
  if (!refused_) refused_ = std::move(error);
  // Nothing it holds is written back: the table keeps what it had.
  flushed_ = true;
}

// Decodes the id on the first call and returns the kept one afterwards. It writes mutable fields
// although it is const, so two threads must not make the first call on one wrapper at the same
// time. The header scan has already stepped over this id successfully, so a failure here is fatal
// and not an error result.
const std::optional<ContainerID>& ContainerWrapper::parent() const {
  if (parent_at_) {
    if (!record_) fatal("ContainerWrapper: the parent id left the record before it was read");
    CompactReader r(record_->view().subspan(*parent_at_));
    auto id = ContainerID::deserialize(r);
    if (!id) fatal("ContainerWrapper: a checked parent id does not decode");
    parent_ = std::move(*id);
    // Marks the id as read; from here on the record may be dropped.
    parent_at_.reset();
  }
  return parent_;
}

Result<void> ContainerWrapper::decode_value(ContainerIdx idx) {
  if (refused_) return *refused_;
  // With a state but no value this also does nothing, so callers must be ready to take the value
  // from the state.
  if (value_ || state_ || !record_) return {};
  if (!value_offset_) {
    KELP_ASSIGN_OR_RETURN(RecordHeader h, read_record_header(record_->view()));
    value_offset_ = h.body_offset;
  }
  std::span<const uint8_t> body = record_->view().subspan(*value_offset_);
  switch (kind_.kind) {
    case ContainerType::Map:
    case ContainerType::List:
    case ContainerType::MovableList: {
      KELP_ASSIGN_OR_RETURN(auto&& r, kind_.kind == ContainerType::Map    ? MapState::decode_value(body)
                                      : kind_.kind == ContainerType::List ? ListState::decode_value(body)
                                                                          : MovableListState::decode_value(body));
      // r.second is the unread tail of the body, and the body runs to the end of the record, so
      // subtracting its size gives an offset from the record's start: 100 bytes with 40 left puts
      // the state part at 60.
      state_offset_ = record_->size() - r.second.size();
      value_ = std::move(r.first);
      return {};
    }
    case ContainerType::Text: {
      CompactReader rd(body);
      auto s = rd.read_str();
      if (!s) return KelpError::DecodeError("Decode text value failed");
      state_offset_ = record_->size() - rd.remaining();
      value_ = KelpValue::from_text(*s);
      return {};
    }
    // Fills state_ and leaves value_ empty, unlike the other kinds.
    case ContainerType::Tree: return decode_tree(idx);
    case ContainerType::Unknown:
      // There is nothing to decode, but offset and value are both set because decode_state stops
      // the program without them.
      state_offset_ = *value_offset_;
      value_ = KelpValue::null();
      return {};
  }
  return {};
}

Result<void> ContainerWrapper::decode_tree(ContainerIdx idx) {
  if (!value_offset_) {
    KELP_ASSIGN_OR_RETURN(RecordHeader h, read_record_header(record_->view()));
    value_offset_ = h.body_offset;
  }
  // The tree handler seeds a generator with the document's peer when it
  // turns fractional indexes on again; a decoded state needs none.
  KELP_ASSIGN_OR_RETURN(TreeState tree, TreeState::decode_snapshot(record_->view().subspan(*value_offset_), idx, 0));
  state_offset_ = value_offset_;
  state_.emplace(std::move(tree));
  return {};
}

Result<void> ContainerWrapper::decode_state(ContainerIdx idx) { return decode_state(idx, false); }

Result<void> ContainerWrapper::decode_state(ContainerIdx idx, bool for_change) {
  if (refused_) return *refused_;
  if (state_) return {};
  // Trees must branch off before the value step below: decode_value leaves value_ empty for them,
  // and the check after it would be fatal.
  if (kind_.kind == ContainerType::Tree) {
    if (!record_) fatal("ContainerWrapper::decode_state without record, offset or value");
    return decode_tree(idx);
  }
  // Taken only when no value is held; a map whose value is already decoded goes the ordinary way
  // and uses it. state_offset_ stays unset here, which is fine because get_state_mut drops the
  // record right after.
  if (for_change && !value_ && record_ && kind_.kind == ContainerType::Map) {
    // One pass over the body: the value would be built only to be dropped
    // (large maps, such as a project's task index, would pay twice).
    if (!value_offset_) {
      KELP_ASSIGN_OR_RETURN(RecordHeader h, read_record_header(record_->view()));
      value_offset_ = h.body_offset;
    }
    KELP_ASSIGN_OR_RETURN(auto&& s, MapState::decode_body(idx, record_->view().subspan(*value_offset_)));
    state_.emplace(std::move(s));
    return {};
  }
  // A held value implies state_offset_, since decode_value sets the two together. After take_value
  // the value is gone and is decoded again here.
  if (!value_) KELP_TRY(decode_value(idx));
  if (!record_ || !state_offset_ || !value_) fatal("ContainerWrapper::decode_state without record, offset or value");
  std::span<const uint8_t> part = record_->view().subspan(*state_offset_);
  switch (kind_.kind) {
    case ContainerType::Map: {
      KELP_ASSIGN_OR_RETURN(auto&& s, MapState::decode_snapshot(idx, *value_, part));
      state_.emplace(std::move(s));
      return {};
    }
    case ContainerType::List: {
      KELP_ASSIGN_OR_RETURN(auto&& s, ListState::decode_snapshot(idx, *value_, part));
      state_.emplace(std::move(s));
      return {};
    }
    case ContainerType::Text: {
      // A wrapper that was given no style table decodes its text with a new one of its own.
      StyleConfigRef styles = text_styles_ ? text_styles_ : std::make_shared<SharedStyleConfig>();
      KELP_ASSIGN_OR_RETURN(auto&& s, RichtextContainerState::decode_snapshot(idx, *value_, part, std::move(styles)));
      state_.emplace(std::move(s));
      return {};
    }
    case ContainerType::MovableList: {
      KELP_ASSIGN_OR_RETURN(auto&& s, MovableListState::decode_snapshot(idx, *value_, part));
      state_.emplace(std::move(s));
      return {};
    }
    case ContainerType::Unknown: state_.emplace(UnknownState{idx}); return {};
    default: return unsupported(kind_);
  }
}

Result<const ContainerState*> ContainerWrapper::get_state(ContainerIdx idx) {
  KELP_TRY(decode_state(idx));
  if (!state_) fatal("ContainerWrapper is empty");
  return static_cast<const ContainerState*>(&*state_);
}

Result<ContainerState*> ContainerWrapper::get_state_mut(ContainerIdx idx) {
  // A failed decode returns here, before anything is dropped, so the record is still held.
  KELP_TRY(decode_state(idx, true));
  if (!state_) fatal("ContainerWrapper is empty");
  (void)parent();  // read from the record before it goes
  // The parent id must be out of the record by now, or parent() would later be fatal. get_value
  // prefers a held value to the state, so a value kept here would hide later edits. With both
  // gone, decoded_state_mut can serve the next edit directly. The offsets keep their old numbers,
  // but no decoding step uses them while a state is held.
  record_.reset();
  value_.reset();
  flushed_ = false;
  return &*state_;
}

Result<KelpValue> ContainerWrapper::get_value(ContainerIdx idx) {
  if (refused_) return *refused_;
  if (value_) return *value_;
  KELP_TRY(decode_value(idx));
  if (value_) return *value_;
  // Reached when decode_value left no value: for a tree, or when only the state is held.
  if (!state_) fatal("ContainerWrapper is empty");
  return state_->get_value();
}

Result<KelpValue> ContainerWrapper::take_value(ContainerIdx idx) {
  if (refused_) return *refused_;
  KELP_TRY(decode_value(idx));
  if (value_) {
    KelpValue v = std::move(*value_);
    // Moving out of the optional leaves it engaged, so without the reset later reads would return
    // the moved-from value.
    value_.reset();
    return v;
  }
  if (!state_) fatal("ContainerWrapper is empty");
  return state_->get_value();
}

Result<void> ContainerWrapper::visit_value(ContainerValueVisitor& v) const {
  if (refused_) return *refused_;
  if (value_) {
    visit_kelp_value(*value_, v);
    return {};
  }
  if (state_) {
    // A map's entries are visited inside the state, and a tree's metas too when node values are
    // not wanted; the other cases build the whole value first.
    if (auto map = state_->as_map(); map.ok()) {
      (*map)->visit_entries(v);
    } else if (auto tree = state_->as_tree(); tree.ok() && !v.wants_tree_values()) {
      visit_tree_metas(**tree, v);
    } else {
      visit_kelp_value(state_->get_value(), v);
    }
    return {};
  }
  if (!record_) fatal("ContainerWrapper is empty");
  std::span<const uint8_t> rec = record_->view();
  if (value_offset_) return visit_body_value(kind_, rec.subspan(*value_offset_), v);
  KELP_ASSIGN_OR_RETURN(auto h, scan_record_header(rec));
  return visit_body_value(h.kind, rec.subspan(h.body_offset), v);
}

Result<std::optional<Bytes>> ContainerWrapper::map_record_with(const MapDelta& writes) const {
  if (refused_) return *refused_;
  // Once a state exists it may hold edits the record lacks, so merging into the record could lose
  // them. The empty result tells the caller to write to the state.
  if (state_ || !record_ || kind_.kind != ContainerType::Map) return std::optional<Bytes>();
  std::span<const uint8_t> rec = record_->view();
  size_t offset = 0;
  if (value_offset_) {
    offset = *value_offset_;
  } else {
    KELP_ASSIGN_OR_RETURN(RecordHeader h, read_record_header(rec));
    offset = h.body_offset;
  }
  // The header stays as it is: kind, depth and parent do not change. The
  // body is made in a buffer of this thread, then copied once.
  thread_local std::vector<uint8_t> body;
  // The buffer still holds the previous call's body; clearing it keeps its capacity for this one.
  body.clear();
  KELP_TRY(MapState::merge_into_body(rec.subspan(offset), writes, body));
  return std::optional<Bytes>(Bytes::concat(rec.first(offset), body));
}

void ContainerWrapper::replace_record(Bytes record) {
  if (state_ || !record_) fatal("ContainerWrapper::replace_record without a record alone");
  record_ = std::move(record);
  value_.reset();
  // The new record has the old header byte for byte, so kind_, depth_, value_offset_ and
  // parent_at_ still fit it. The value part may have changed length, so the value and the start of
  // the state part must be found again.
  state_offset_.reset();
  flushed_ = false;
}

// Leaves flushed_ alone; marking the record as written is up to the caller.
Bytes ContainerWrapper::encode() {
  if (record_) return *record_;
  if (refused_ && !state_) return Bytes();
  if (!state_) fatal("ContainerWrapper::encode with neither record nor state");
  std::vector<uint8_t> out;
  // No record is held at this point, so parent() works only because get_state_mut read the id
  // before dropping the record, or new_empty set it.
  write_record_header(out, kind_, depth_, parent());
  state_->encode_snapshot(out);
  // Keeping the record makes decoded_state_mut return nullptr, so the next edit goes through
  // get_state_mut, which drops this record before it can go stale.
  record_ = Bytes(std::move(out));
  return *record_;
}

bool ContainerWrapper::is_state_empty() const {
  if (refused_) return false;
  if (state_) return state_->is_state_empty();
  // Judged by size, header included, so that nothing is decoded: the six bytes of an empty root
  // map count as empty, a record of 11 bytes does not. A wrapper with neither state nor record
  // gives false.
  return record_ && record_->size() <= 10;
}

}  // namespace kelp
