#include "kelp/internal/json_schema/json_change_import.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp {

namespace {

constexpr int64_t kMaxField = std::numeric_limits<int32_t>::max();

KelpError refused(const std::string& what) { return KelpError::DecodeError(what); }

// Peers as written, back to peer ids.
struct PeerReader {
  const std::optional<std::vector<PeerID>>& table;

  Result<PeerID> operator()(PeerID written) const {
    if (!table) return written;
    if (written >= table->size()) {
      return refused("peer index " + std::to_string(written) + " is out of range of the " +
                     std::to_string(table->size()) + " peers of the document's table");
    }
    return (*table)[written];
  }
  Result<ID> id(ID id) const {
    KELP_ASSIGN_OR_RETURN(PeerID peer, (*this)(id.peer));
    return ID{peer, id.counter};
  }
  Result<IdLp> idlp(IdLp id) const {
    KELP_ASSIGN_OR_RETURN(PeerID peer, (*this)(id.peer));
    return IdLp{peer, id.lamport};
  }
  Result<TreeID> tree_id(TreeID id) const {
    KELP_ASSIGN_OR_RETURN(PeerID peer, (*this)(id.peer));
    return TreeID{peer, id.counter};
  }
  Result<ContainerID> container(const ContainerID& c) const {
    if (c.is_root()) return c;
    KELP_ASSIGN_OR_RETURN(ID id, this->id(c.id()));
    return ContainerID::new_normal(id, c.container_type());
  }
  // A normal container at the value's top level is written with its peer
  // as an index; deeper ones keep their peer ids.
  Result<KelpValue> value(const KelpValue& v) const {
    if (!v.is_container()) return v;
    KELP_ASSIGN_OR_RETURN(ContainerID c, container(v.as_container()));
    return KelpValue::from_container(std::move(c));
  }
};

// Where the ops being built live. For real: containers registered in the
// arena, values and text appended to it. For the checks made first, before
// anything of the document is touched: registered containers by their
// index and new ones by stand-in indexes, values behind a placeholder range,
// text by its length and where the arena would put it.
class OpPlace {
 public:
  OpPlace(const SharedArena& arena, bool dry, bool importing) : arena_(arena), dry_(dry), importing_(importing) {
    if (dry) unicode_end_ = arena.str_len_unicode();
  }
  // Whether the changes are for an import, which takes only the kinds this
  // build keeps a state for.
  bool importing() const { return importing_; }

  ContainerIdx container(const ContainerID& id) {
    if (!dry_) return arena_.register_container(id);
    if (std::optional<ContainerIdx> known = arena_.id_to_idx(id)) return *known;
    auto [it, fresh] = stand_ins_.try_emplace(id, ContainerIdx());
    if (fresh)
      it->second = ContainerIdx::from_index_and_type(ContainerIdx::kIndexMask - stand_ins_.size(), id.container_type());
    return it->second;
  }
  SliceRange values(const std::vector<KelpValue>& values) {
    if (dry_) return SliceRange::placeholder(static_cast<uint32_t>(values.size()));
    auto [start, end] = arena_.alloc_values(values);
    return SliceRange{start, end};
  }
  StoredListOp::InsertText text(const std::string& text, uint32_t pos) {
    StoredListOp::InsertText op;
    op.pos = pos;
    if (dry_) {
      op.unicode_start = static_cast<uint32_t>(unicode_end_);
      op.unicode_len = utf8_char_count(text);
      unicode_end_ += op.unicode_len;
      return op;
    }
    StrAllocResult r = arena_.alloc_str(text);
    op.slice = r.slice;
    op.unicode_start = static_cast<uint32_t>(r.unicode_start);
    op.unicode_len = static_cast<uint32_t>(r.unicode_end - r.unicode_start);
    return op;
  }

 private:
  const SharedArena& arena_;
  bool dry_;
  bool importing_;
  uint64_t unicode_end_ = 0;
  std::unordered_map<ContainerID, ContainerIdx> stand_ins_;
};

// Whether every container value in `v` is the one the change encoding
// rebuilds from the op's id when it reads the value back: a normal id of the
// op's peer and counter (counter + i under element i of a list at the top,
// unless `v` is itself one element of an insert), of a kind it can key.
bool containers_as_encoded(const KelpValue& v, ID op, bool top_list = true) {
  struct Item {
    const KelpValue* v;
    int64_t counter;
  };
  std::vector<Item> work{{&v, op.counter}};
  while (!work.empty()) {
    Item item = work.back();
    work.pop_back();
    const KelpValue& x = *item.v;
    if (x.is_container()) {
      const ContainerID& id = x.as_container();
      if (!id.is_normal() || id.peer() != op.peer || id.counter() != item.counter ||
          id.container_type().to_code() > ContainerType::kMaxKeyedCode) {
        return false;
      }
    } else if (x.is_list()) {
      const auto& l = x.as_list();
      for (size_t i = 0; i < l.size(); ++i) {
        int64_t c = top_list && item.v == &v ? std::min<int64_t>(item.counter + static_cast<int64_t>(i), kMaxField)
                                             : item.counter;
        work.push_back({&l[i], c});
      }
    } else if (x.is_map()) {
      for (const auto& [k, e] : x.as_map()) work.push_back({&e, item.counter});
    }
  }
  return true;
}

bool owned_value_as_encoded(const OwnedValue& v, ID op) {
  switch (v.kind) {
    case EncodedValueKind::KelpValue: return containers_as_encoded(v.value, op);
    case EncodedValueKind::MarkStart: return containers_as_encoded(v.mark_start.value, op);
    case EncodedValueKind::ListSet: return containers_as_encoded(v.list_set.value, op);
    // The encoding keeps a future kind's number in 7 bits above the known
    // kinds.
    case EncodedValueKind::Future: return v.future_kind > 16 && v.future_kind <= 127;
    default: return true;
  }
}

Result<DeleteSpanWithId> delete_of(const JsonListOp::Delete& d, const PeerReader& peers) {
  if (d.len == 0 || d.len < -kMaxField) return refused("a deletion of " + std::to_string(d.len) + " elements");
  KELP_ASSIGN_OR_RETURN(ID start, peers.id(d.start_id));
  return DeleteSpanWithId{start, DeleteSpan{d.pos, d.len}};
}

KelpError not_own_child() { return refused("a value names a container other than the one its op creates"); }

Result<StoredListOp> insert_of(const JsonListOp::Insert& ins, const PeerReader& peers, OpPlace& place, ID id) {
  if (ins.pos > kMaxField) return refused("an insert at position " + std::to_string(ins.pos));
  std::vector<KelpValue> values;
  values.reserve(ins.value.size());
  for (const KelpValue& v : ins.value) {
    KELP_ASSIGN_OR_RETURN(KelpValue resolved, peers.value(v));
    ID element{id.peer, saturating_add(id.counter, static_cast<int64_t>(values.size()))};
    if (!containers_as_encoded(resolved, element, false)) return not_own_child();
    if (place.importing() && resolved.is_container() &&
        !kind_can_be_imported(resolved.as_container().container_type())) {
      return KelpError::NotImplemented("importing changes to " + resolved.as_container().container_type().to_string() +
                                       " containers");
    }
    values.push_back(std::move(resolved));
  }
  return StoredListOp(StoredListOp::Insert{place.values(values), ins.pos});
}

KelpError wrong_content(const ContainerID& c) {
  return refused("an op's content does not belong to its container " + c.to_string());
}

// The internal content of `op` on `cid` (peers resolved); `id` is the op's
// own id, the one the change encoding rebuilds child containers from.
Result<OpContent> content_of(const ContainerID& cid, const JsonOpContent& content, const PeerReader& peers,
                             OpPlace& place, ID id) {
  const bool future = std::holds_alternative<FutureOpWrapper>(content.v);
  if (future != (cid.container_type().kind == ContainerType::Unknown)) return wrong_content(cid);
  if (const auto* f = std::get_if<FutureOpWrapper>(&content.v)) {
    if (!owned_value_as_encoded(*f->value, id)) return refused("a future op's value that the encoding cannot hold");
    return OpContent(UnknownOpContent{f->prop, f->value});
  }
  if (const auto* t = std::get_if<JsonTextOp>(&content.v)) {
    if (cid.container_type().kind != ContainerType::Text) return wrong_content(cid);
    if (const auto* ins = std::get_if<JsonTextOp::Insert>(&t->v)) {
      if (ins->pos > kMaxField) return refused("an insert at position " + std::to_string(ins->pos));
      return OpContent(StoredListOp(place.text(ins->text, ins->pos)));
    }
    if (const auto* del = std::get_if<JsonListOp::Delete>(&t->v)) {
      KELP_ASSIGN_OR_RETURN(DeleteSpanWithId d, delete_of(*del, peers));
      return OpContent(StoredListOp(d));
    }
    if (const auto* mark = std::get_if<JsonTextOp::Mark>(&t->v)) {
      if (!containers_as_encoded(mark->style_value, id)) return not_own_child();
      return OpContent(StoredListOp(StoredListOp::StyleStart{mark->start, mark->end, InternalString(mark->style_key),
                                                             mark->style_value, mark->info}));
    }
    return OpContent(StoredListOp(StoredListOp::StyleEnd{}));
  }
  if (const auto* l = std::get_if<JsonListOp>(&content.v)) {
    if (cid.container_type().kind != ContainerType::List) return wrong_content(cid);
    if (const auto* ins = std::get_if<JsonListOp::Insert>(&l->v)) {
      KELP_ASSIGN_OR_RETURN(StoredListOp op, insert_of(*ins, peers, place, id));
      return OpContent(std::move(op));
    }
    KELP_ASSIGN_OR_RETURN(DeleteSpanWithId d, delete_of(std::get<JsonListOp::Delete>(l->v), peers));
    return OpContent(StoredListOp(d));
  }
  if (const auto* m = std::get_if<JsonMovableListOp>(&content.v)) {
    if (cid.container_type().kind != ContainerType::MovableList) return wrong_content(cid);
    if (const auto* ins = std::get_if<JsonListOp::Insert>(&m->v)) {
      KELP_ASSIGN_OR_RETURN(StoredListOp op, insert_of(*ins, peers, place, id));
      return OpContent(std::move(op));
    }
    if (const auto* del = std::get_if<JsonListOp::Delete>(&m->v)) {
      KELP_ASSIGN_OR_RETURN(DeleteSpanWithId d, delete_of(*del, peers));
      return OpContent(StoredListOp(d));
    }
    if (const auto* mv = std::get_if<JsonMovableListOp::Move>(&m->v)) {
      if (mv->to > kMaxField) return refused("a move to position " + std::to_string(mv->to));
      KELP_ASSIGN_OR_RETURN(IdLp elem, peers.idlp(mv->elem_id));
      return OpContent(StoredListOp(StoredListOp::Move{mv->from, elem, mv->to}));
    }
    const auto& set = std::get<JsonMovableListOp::Set>(m->v);
    KELP_ASSIGN_OR_RETURN(KelpValue value, peers.value(set.value));
    if (!containers_as_encoded(value, id)) return not_own_child();
    KELP_ASSIGN_OR_RETURN(IdLp elem, peers.idlp(set.elem_id));
    return OpContent(StoredListOp(StoredListOp::Set{elem, std::move(value)}));
  }
  if (const auto* m = std::get_if<JsonMapOp>(&content.v)) {
    if (cid.container_type().kind != ContainerType::Map) return wrong_content(cid);
    if (const auto* ins = std::get_if<JsonMapOp::Insert>(&m->v)) {
      KELP_ASSIGN_OR_RETURN(KelpValue value, peers.value(ins->value));
      if (!containers_as_encoded(value, id)) return not_own_child();
      return OpContent(MapOpContent{InternalString(ins->key), std::move(value)});
    }
    return OpContent(MapOpContent{InternalString(std::get<JsonMapOp::Delete>(m->v).key), std::nullopt});
  }
  const auto& t = std::get<JsonTreeOp>(content.v);
  if (cid.container_type().kind != ContainerType::Tree) return wrong_content(cid);
  auto op = std::make_shared<TreeOp>();
  if (const auto* del = std::get_if<JsonTreeOp::Delete>(&t.v)) {
    op->kind = TreeOp::Delete;
    KELP_ASSIGN_OR_RETURN(op->target, peers.tree_id(del->target));
    return OpContent(TreeOpContent{std::move(op)});
  }
  auto fill = [&](const auto& m, TreeOp::Kind kind) -> Result<void> {
    op->kind = kind;
    KELP_ASSIGN_OR_RETURN(op->target, peers.tree_id(m.target));
    if (m.parent) {
      KELP_ASSIGN_OR_RETURN(TreeID parent, peers.tree_id(*m.parent));
      op->parent = parent;
    }
    op->position = m.fractional_index;
    // The encoding tells a creation from a move by its target (the node
    // the op itself makes) and a deletion by its parent.
    bool own = op->target.peer == id.peer && op->target.counter == id.counter;
    if (own != (kind == TreeOp::Create)) return refused("a tree op whose target does not fit its kind");
    if (op->parent == kDeletedTreeRoot) return refused("a tree op that moves a node under the deleted root");
    return {};
  };
  if (const auto* c = std::get_if<JsonTreeOp::Create>(&t.v)) {
    KELP_TRY(fill(*c, TreeOp::Create));
  } else {
    KELP_TRY(fill(std::get<JsonTreeOp::Move>(t.v), TreeOp::Move));
  }
  return OpContent(TreeOpContent{std::move(op)});
}

Result<Change> change_of(const JsonChange& jc, const PeerReader& peers, OpPlace& place) {
  Change c;
  KELP_ASSIGN_OR_RETURN(c.id, peers.id(jc.id));
  for (const JsonOp& jop : jc.ops) {
    KELP_ASSIGN_OR_RETURN(ContainerID cid, peers.container(jop.container));
    if (cid.container_type().to_code() > ContainerType::kMaxKeyedCode) {
      return refused("an op on a container of kind " + cid.container_type().to_string());
    }
    KELP_ASSIGN_OR_RETURN(OpContent content, content_of(cid, jop.content, peers, place, ID{c.id.peer, jop.counter}));
    c.push_op(Op(jop.counter, place.container(cid), std::move(content)));
  }
  for (ID d : jc.deps) {
    KELP_ASSIGN_OR_RETURN(ID dep, peers.id(d));
    c.deps.push(dep);
  }
  c.lamport = jc.lamport;
  c.timestamp = jc.timestamp;
  if (jc.msg) c.commit_msg = std::make_shared<const std::string>(*jc.msg);
  // What the binary decoder demands of every change it reads.
  if (Result<void> ok = check_change(c); !ok.ok()) {
    return refused("change " + c.id.to_string() + " cannot be stored: " + ok.error().text());
  }
  return c;
}

// The shared import step's checks say only that the data is corrupt.
KelpError as_decode_error(const KelpError& e) {
  if (e.kind() != KelpError::Kind::DecodeDataCorruptionError) return e;
  return refused("a change of the document is refused: " + e.to_string());
}

}  // namespace

namespace {

Result<std::vector<Change>> build_changes(const JsonSchema& schema, const SharedArena& arena, bool importing) {
  PeerReader peers{schema.peers};
  // Every check runs on stand-ins first: a refused document leaves not even
  // a container registered (a new root would show in the document's value).
  auto build = [&](bool dry) -> Result<std::vector<Change>> {
    OpPlace place(arena, dry, importing);
    std::vector<Change> changes;
    changes.reserve(schema.changes.size());
    for (const JsonChange& jc : schema.changes) {
      KELP_ASSIGN_OR_RETURN(Change c, change_of(jc, peers, place));
      changes.push_back(std::move(c));
    }
    if (dry) {
      Result<void> ok = importing ? check_changes_for_import(changes, arena) : check_changes_encodable(changes, arena);
      if (!ok.ok()) return as_decode_error(ok.error());
    }
    return changes;
  };
  KELP_TRY(build(true));
  return build(false);
}

}  // namespace

Result<std::vector<Change>> json_schema_to_changes(const JsonSchema& schema, const SharedArena& arena) {
  return build_changes(schema, arena, false);
}

Result<ImportStatus> import_json_schema(OpLog& oplog, JsonSchema schema) {
  KELP_ASSIGN_OR_RETURN(std::vector<Change> changes, build_changes(schema, oplog.arena, true));
  schema = JsonSchema();  // its values are shared by the changes now
  Result<UpdatesOutcome> outcome = import_changes_into_oplog(std::move(changes), oplog);
  if (!outcome.ok()) return as_decode_error(outcome.error());
  ImportStatus status;
  status.success = std::move(outcome->imported);
  if (!outcome->pending.empty()) status.pending = std::move(outcome->pending);
  return status;
}

}  // namespace kelp
