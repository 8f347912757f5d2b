/*
 * Converts the engine's changes into JSON change records, op by op, looking up each op's container
 * in the arena to decide how its content is read. One PeerWriter per change handles the peers, and
 * when it has a table every conversion may add an entry to it. The sequence of conversions
 * therefore fixes the peer indexes in the finished document, so statements that look
 * interchangeable here are not. The same table is passed on from change to change and is complete
 * only after the last one.
 */
#include "kelp/internal/json_schema/json_change_writer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp {

namespace {

// Peers as written: the table's index when there is a table.
struct PeerWriter {
  // Not owned; null means that peers are written in full.
  PeerRegister* table;
  // The method is const but still changes the table it points to, so each call has to be made in
  // the documented order of first meeting.
  PeerID operator()(PeerID peer) const { return table ? table->register_value(peer) : peer; }
  ID id(ID id) const { return ID{(*this)(id.peer), id.counter}; }
  IdLp idlp(IdLp id) const { return IdLp{(*this)(id.peer), id.lamport}; }
  TreeID tree_id(TreeID id) const { return TreeID{(*this)(id.peer), id.counter}; }
  ContainerID container(const ContainerID& c) const {
    // A root container is left as it is, since it carries no peer to replace.
    if (!table || c.is_root()) return c;
    return ContainerID::new_normal(id(c.id()), c.container_type());
  }
  // A value written as it is but for a normal container at its top level.
  KelpValue value(const KelpValue& v) const {
    if (!table || !v.is_container()) return v;
    return KelpValue::from_container(container(v.as_container()));
  }
};

// A negative length is kept with its sign, so the direction of the deletion survives in the
// record.
JsonListOp::Delete delete_of(const DeleteSpanWithId& d, const PeerWriter& w) {
  // The low 32 bits of position and length: what the stored forms hold.
  return JsonListOp::Delete{static_cast<int32_t>(d.span.pos), static_cast<int32_t>(d.span.signed_len),
                            w.id(d.id_start)};
}

JsonListOp::Insert insert_of(const StoredListOp::Insert& ins, const SharedArena& arena, const PeerWriter& w) {
  JsonListOp::Insert out;
  out.pos = static_cast<uint32_t>(ins.pos);
  if (ins.slice.is_placeholder()) {
    // A placeholder holds no values: its atoms read as nulls.
    out.value.resize(ins.slice.len());
    return out;
  }
  out.value = arena.get_values(ins.slice.start, ins.slice.end);
  for (KelpValue& v : out.value) v = w.value(v);
  return out;
}

// Does not return, which lets the branches of content_of end with it where no result can be built,
// without falling into the next case.
[[noreturn]] void wrong_kind(const ContainerID& c, const OpContent& content) {
  fatal("op content " + content.debug_string() + " does not belong to container " + c.to_string());
}

// Takes the container id with its real peer, not the rewritten one, and uses it for the kind and
// for the fatal message. The kind decides which content form is asked for, and a null from that
// accessor means the op and its container disagree.
JsonOpContent content_of(const ContainerID& cid, const Op& op, const SharedArena& arena, const PeerWriter& w) {
  const OpContent& content = op.content;
  switch (cid.container_type().kind) {
    case ContainerType::Text: {
      const StoredListOp* l = content.as_list();
      if (!l) wrong_kind(cid, content);
      if (const auto* ins = l->get<StoredListOp::InsertText>()) {
        return JsonOpContent{JsonTextOp{JsonTextOp::Insert{ins->pos, std::string(ins->slice.as_str())}}};
      }
      if (const auto* del = l->get<StoredListOp::Delete>()) return JsonOpContent{JsonTextOp{delete_of(*del, w)}};
      if (const auto* st = l->get<StoredListOp::StyleStart>()) {
        return JsonOpContent{
            JsonTextOp{JsonTextOp::Mark{st->start, st->end, std::string(st->key.as_str()), st->value, st->info}}};
      }
      if (l->get<StoredListOp::StyleEnd>()) return JsonOpContent{JsonTextOp{JsonTextOp::MarkEnd{}}};
      wrong_kind(cid, content);
    }
    case ContainerType::List: {
      const StoredListOp* l = content.as_list();
      if (!l) wrong_kind(cid, content);
      if (const auto* ins = l->get<StoredListOp::Insert>()) return JsonOpContent{JsonListOp{insert_of(*ins, arena, w)}};
      if (const auto* del = l->get<StoredListOp::Delete>()) return JsonOpContent{JsonListOp{delete_of(*del, w)}};
      wrong_kind(cid, content);
    }
    case ContainerType::MovableList: {
      const StoredListOp* l = content.as_list();
      if (!l) wrong_kind(cid, content);
      if (const auto* ins = l->get<StoredListOp::Insert>()) {
        return JsonOpContent{JsonMovableListOp{insert_of(*ins, arena, w)}};
      }
      if (const auto* del = l->get<StoredListOp::Delete>()) return JsonOpContent{JsonMovableListOp{delete_of(*del, w)}};
      if (const auto* mv = l->get<StoredListOp::Move>()) {
        return JsonOpContent{JsonMovableListOp{JsonMovableListOp::Move{mv->from, mv->to, w.idlp(mv->elem_id)}}};
      }
      if (const auto* set = l->get<StoredListOp::Set>()) {
        // Converted in its own statement so that the value's peer enters the table before the
        // element's; inside the braces below, the element id would be evaluated first.
        KelpValue value = w.value(set->value);
        return JsonOpContent{JsonMovableListOp{JsonMovableListOp::Set{w.idlp(set->elem_id), std::move(value)}}};
      }
      wrong_kind(cid, content);
    }
    case ContainerType::Map: {
      const MapOpContent* m = content.as_map();
      if (!m) wrong_kind(cid, content);
      std::string key(m->key.as_str());
      // A missing value is what marks a deletion. A value that is present but null is still an
      // insert.
      if (m->value) return JsonOpContent{JsonMapOp{JsonMapOp::Insert{std::move(key), w.value(*m->value)}}};
      return JsonOpContent{JsonMapOp{JsonMapOp::Delete{std::move(key)}}};
    }
    case ContainerType::Tree: {
      const TreeOpContent* t = content.as_tree();
      if (!t) wrong_kind(cid, content);
      const TreeOp& op = *t->op;
      // The target is converted ahead of the parent to keep the table's order. A deletion returns
      // before the parent is looked at, so that parent's peer is not registered.
      TreeID target = w.tree_id(op.target);
      if (op.kind == TreeOp::Delete) return JsonOpContent{JsonTreeOp{JsonTreeOp::Delete{target}}};
      std::optional<TreeID> parent;
      if (op.parent) parent = w.tree_id(*op.parent);
      if (op.kind == TreeOp::Create) return JsonOpContent{JsonTreeOp{JsonTreeOp::Create{target, parent, op.position}}};
      return JsonOpContent{JsonTreeOp{JsonTreeOp::Move{target, parent, op.position}}};
    }
    case ContainerType::Unknown: {
      const UnknownOpContent* u = content.as_unknown();
      if (!u) wrong_kind(cid, content);
      return JsonOpContent{FutureOpWrapper{u->prop, u->value}};
    }
  }
  // Reached only if the kind matches none of the cases above.
  wrong_kind(cid, content);
}

}  // namespace

JsonChange encode_change_ops_to_json(const Change& change, const SharedArena& arena, PeerRegister* peers) {
  PeerWriter w{peers};
  JsonChange out;
  out.ops.reserve(change.ops.size());
  for (const Op& op : change.ops) {
    std::optional<ContainerID> cid = arena.idx_to_id(op.container);
    if (!cid) fatal("an op's container is not in the arena: " + op.debug_string());
    // Done as a separate statement before content_of, so the container's peer gets its index ahead
    // of the peers inside the content.
    ContainerID written = w.container(*cid);
    out.ops.push_back(JsonOp{std::move(written), content_of(*cid, op, arena, w), op.counter});
  }
  // The change's own peer is registered only after its ops, so an op on another peer's container
  // can take the lower index.
  out.id = w.id(change.id);
  // Sorting on the real peers makes the order independent of the table. If peer 7 already has
  // index 0 and peer 3 has index 1, the dependencies are still sorted 3, 7 and come out as 1, 0;
  // sorting after the replacement would reverse them.
  std::vector<ID> deps = change.deps.to_vec();
  std::sort(deps.begin(), deps.end(),
            [](ID a, ID b) { return a.peer != b.peer ? a.peer < b.peer : a.counter < b.counter; });
  for (ID& d : deps) d = w.id(d);
  out.deps = std::move(deps);
  out.lamport = change.lamport;
  out.timestamp = change.timestamp;
  if (change.commit_msg) out.msg = *change.commit_msg;
  return out;
}

std::vector<JsonChange> encode_changes_to_json(std::span<const Change* const> changes, const SharedArena& arena,
                                               PeerRegister* peers) {
  std::vector<JsonChange> out;
  out.reserve(changes.size());
  // The order of `changes` matters beyond the output order, because the shared table grows with
  // each call.
  for (const Change* c : changes) out.push_back(encode_change_ops_to_json(*c, arena, peers));
  return out;
}

JsonSchema change_to_json_schema(const Change& change, const SharedArena& arena) {
  JsonSchema s;
  s.schema_version = 1;
  s.start_version = change.deps;
  s.changes.push_back(encode_change_ops_to_json(change, arena, nullptr));
  return s;
}

}  // namespace kelp
