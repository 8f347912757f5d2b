// Writes the fuzz targets' seeds from a real project and from documents made
// here. Run by fuzz/run seeds, which builds the project with ko first:
//
//   fuzz_make_seeds PROJECT_DIR EXPORT_JSONL CORPUS_DIR
//
// PROJECT_DIR holds base.kelp, tidy.kelp (the same project compacted) and
// changes/*.kelp; EXPORT_JSONL is its `ko export`. Snapshots and table
// images are written twice, as stored and with every table block left
// uncompressed, so that mutations reach the decoders behind the LZ4 frames.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/edit.h"
#include "fuzz/text_edit.h"
#include "fuzz/tree_checks.h"
#include "kelp/columnar/delta_of_delta.h"
#include "kelp/columnar/rle.h"
#include "kelp/internal/change_store/block_encode.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/codec/snapshot_parts.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/tree_handler.h"
#include "kelp/internal/json_schema/json_schema.h"
#include "kelp/internal/state/container_state.h"
#include "kelp/internal/state/doc_state.h"
#include "kelp/kv_store/mem_store.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"
#include "src/sync/handshake.h"

namespace fs = std::filesystem;
using Blob = std::vector<uint8_t>;

namespace {

// A document of one change with an op of every kind of every container.
constexpr const char* kEveryKindJson =
    R"j({"schema_version":1,"start_version":{},"peers":["1","2"],"changes":[{"id":"0@0","timestamp":1700000000,)j"
    R"j("deps":[],"lamport":0,"msg":"every kind","ops":[)j"
    R"j({"container":"cid:root-m:Map","content":{"type":"insert","key":"k","value":{"a":[1,-2.5,null,true]}},)j"
    R"j("counter":0},)j"
    R"j({"container":"cid:root-m:Map","content":{"type":"insert","key":"c","value":"🌿:cid:1@0:List"},"counter":1},)j"
    R"j({"container":"cid:root-m:Map","content":{"type":"delete","key":"gone"},"counter":2},)j"
    R"j({"container":"cid:1@0:List","content":{"type":"insert","pos":0,"value":["x",1]},"counter":3},)j"
    R"j({"container":"cid:1@0:List","content":{"type":"delete","pos":1,"len":-1,"start_id":"4@0"},"counter":5},)j"
    R"j({"container":"cid:root-t:Text","content":{"type":"insert","pos":0,"text":"héllo"},"counter":6},)j"
    R"j({"container":"cid:root-t:Text","content":{"type":"mark","start":0,"end":2,"style_key":"bold",)j"
    R"j("style_value":true,"info":132},"counter":11},)j"
    R"j({"container":"cid:root-t:Text","content":{"type":"mark_end"},"counter":12},)j"
    R"j({"container":"cid:root-t:Text","content":{"type":"delete","pos":3,"len":2,"start_id":"7@0"},"counter":13},)j"
    R"j({"container":"cid:root-r:Tree","content":{"type":"create","target":"15@0","parent":null,)j"
    R"j("fractional_index":"80"},"counter":15},)j"
    R"j({"container":"cid:root-r:Tree","content":{"type":"move","target":"15@0","parent":null,)j"
    R"j("fractional_index":"7F"},"counter":16},)j"
    R"j({"container":"cid:root-r:Tree","content":{"type":"delete","target":"15@0"},"counter":17},)j"
    R"j({"container":"cid:root-v:MovableList","content":{"type":"insert","pos":0,"value":[1,2]},"counter":18},)j"
    R"j({"container":"cid:root-v:MovableList","content":{"type":"move","from":0,"to":1,"elem_id":"L18@0"},)j"
    R"j("counter":20},)j"
    R"j({"container":"cid:root-v:MovableList","content":{"type":"set","elem_id":"L19@0","value":"s"},"counter":21},)j"
    R"j({"container":"cid:root-x:Unknown(9)","content":{"type":"unknown","prop":3,"value_type":"Unknown",)j"
    R"j("value":{"kind":40,"data":[1,2]}},"counter":22},)j"
    R"j({"container":"cid:root-x:Unknown(9)","content":{"type":"unknown","prop":-1,"value_type":"mark_start",)j"
    R"j("value":{"len":1,"key":"k","value":"v","info":0}},"counter":23}]}]})j";

Blob read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Blob& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Blob bytes_of(const kelp::Bytes& b) { return Blob(b.data(), b.data() + b.size()); }
Blob text(const std::string& s) { return Blob(s.begin(), s.end()); }

// The image with its pairs stored again in uncompressed table blocks.
Blob plain_table(const kelp::Bytes& image) {
  kelp::MemKvStore from(4096, kelp::CompressionType::LZ4, false);
  if (!from.import_all(image).ok()) return bytes_of(image);
  kelp::MemKvStore to(4096, kelp::CompressionType::None, false);
  auto it = from.scan(kelp::Bound::unbounded(), kelp::Bound::unbounded());
  while (auto p = it->next()) to.set(p->first, p->second);
  return bytes_of(to.export_all());
}

struct Parts {
  kelp::Bytes oplog, state;
};

Parts parts_of(const Blob& snapshot) {
  auto parsed = kelp::parse_header_and_body(snapshot, true);
  if (!parsed.ok()) return {};
  auto parts = kelp::read_snapshot_parts(kelp::Bytes::copy_from(parsed->body));
  if (!parts.ok()) return {};
  return {parts->oplog_bytes, parts->state_bytes.value_or(kelp::Bytes())};
}

// The snapshot with both tables uncompressed.
Blob plain_snapshot(const Blob& snapshot) {
  Parts p = parts_of(snapshot);
  kelp::SnapshotParts out;
  out.oplog_bytes = kelp::Bytes(plain_table(p.oplog));
  out.state_bytes = kelp::Bytes(plain_table(p.state));
  Blob blob;
  kelp::begin_blob(kelp::EncodeMode::FastSnapshot, blob);
  kelp::write_snapshot_parts(out, blob);
  kelp::finish_blob(blob);
  return blob;
}

// The change blocks of an update blob or of a snapshot's op-log table.
std::vector<Blob> blocks_of(const Blob& blob) {
  std::vector<Blob> out;
  auto parsed = kelp::parse_header_and_body(blob, true);
  if (!parsed.ok()) return out;
  if (parsed->mode == kelp::EncodeMode::FastUpdates) {
    auto blocks = kelp::split_update_blocks(parsed->body);
    if (blocks.ok()) {
      for (auto b : *blocks) out.emplace_back(b.begin(), b.end());
    }
    return out;
  }
  kelp::MemKvStore kv(4096, kelp::CompressionType::LZ4, false);
  if (!kv.import_all(parts_of(blob).oplog).ok()) return out;
  auto it = kv.scan(kelp::Bound::unbounded(), kelp::Bound::unbounded());
  while (auto p = it->next()) {
    if (p->first.size() == 12) out.push_back(bytes_of(p->second));
  }
  return out;
}

// Two peers taking turns on a task map; the frontiers after each commit.
struct History {
  kelp::KelpDocImpl doc = kelp::KelpDocImpl::new_public();
  std::vector<kelp::Frontiers> versions;
};

History two_peer_history() {
  History h;
  kelp::KelpDocImpl other = kelp::KelpDocImpl::new_public();
  (void)h.doc.set_peer_id(1);
  (void)other.set_peer_id(2);
  auto step = [&](kelp::KelpDocImpl& d, int i) {
    kelp::MapHandler tasks = d.get_map("tasks");
    (void)tasks.insert("title-" + std::to_string(i % 3), kelp::KelpValue::from_text("v" + std::to_string(i)));
    if (i % 2 == 0) (void)tasks.delete_("title-" + std::to_string((i + 1) % 3));
    d.commit();
  };
  for (int i = 0; i < 6; ++i) {
    kelp::KelpDocImpl& d = i % 3 == 2 ? other : h.doc;
    kelp::KelpDocImpl& peer = i % 3 == 2 ? h.doc : other;
    step(d, i);
    auto up = d.export_(kelp::ExportMode::updates(peer.oplog_vv()));
    if (up.ok()) (void)peer.import(*up);
    h.versions.push_back(h.doc.oplog_frontiers());
  }
  return h;
}

// The snapshot body of the document's root movable list "ml".
Blob movable_list_body(kelp::KelpDocImpl& doc) {
  kelp::ContainerIdx idx = doc.get_movable_list("ml").idx();
  return doc.with_state([&](kelp::DocState& s) {
    Blob out;
    auto st = s.store().get_container(idx);
    if (st.ok() && *st != nullptr) {
      if (auto ml = (*st)->as_movable_list(); ml.ok()) (*ml)->encode_snapshot(out);
    }
    return out;
  });
}

Blob with_selector(uint8_t selector, Blob body) {
  body.insert(body.begin(), selector);
  return body;
}

// The snapshot body of the tree "t" of `doc`.
Blob tree_body(kelp::KelpDocImpl& doc) {
  Blob out;
  kelp::ContainerIdx idx = doc.get_tree("t").idx();
  doc.with_state([&](kelp::DocState& s) {
    auto st = s.store().get_container(idx);
    if (!st.ok() || *st == nullptr) return;
    auto tree = (*st)->as_tree();
    if (tree.ok()) (*tree)->encode_snapshot(out);
  });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fuzz_make_seeds PROJECT_DIR EXPORT_JSONL CORPUS_DIR\n");
    return 2;
  }
  const fs::path project(argv[1]), corpus(argv[3]);
  const Blob base = read_file(project / "base.kelp");
  const Blob tidy = read_file(project / "tidy.kelp");
  std::vector<fs::path> change_paths;
  for (const auto& e : fs::directory_iterator(project / "changes")) change_paths.push_back(e.path());
  std::sort(change_paths.begin(), change_paths.end());
  std::vector<Blob> changes;
  for (const fs::path& p : change_paths) changes.push_back(read_file(p));
  const Blob engine = kelp::fuzz::two_peer_task_snapshot();

  auto put = [&](const char* target, const std::string& name, const Blob& b) { write_file(corpus / target / name, b); };
  // The uncompressed variant, unless compression changed nothing.
  auto put_plain = [&](const char* target, const std::string& name, const Blob& plain, const Blob& stored) {
    if (plain != stored) put(target, name, plain);
  };
  const struct {
    const char* name;
    const Blob& blob;
  } snapshots[] = {{"project-base", base}, {"project-tidy", tidy}, {"two-peers", engine}};
  for (const auto& s : snapshots) {
    for (const char* t : {"doc_from_snapshot", "doc_import_fresh", "doc_import_into_content"}) {
      put(t, std::string(s.name) + ".kelp", s.blob);
      put_plain(t, std::string(s.name) + "-plain.kelp", plain_snapshot(s.blob), s.blob);
    }
    Parts p = parts_of(s.blob);
    put("table_image", std::string(s.name) + "-oplog", bytes_of(p.oplog));
    put_plain("table_image", std::string(s.name) + "-oplog-plain", plain_table(p.oplog), bytes_of(p.oplog));
    put("table_image", std::string(s.name) + "-state", bytes_of(p.state));
    put_plain("table_image", std::string(s.name) + "-state-plain", plain_table(p.state), bytes_of(p.state));
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    std::string name = "project-change-" + std::to_string(i) + ".kelp";
    put("doc_import_fresh", name, changes[i]);
    put("doc_import_into_content", name, changes[i]);
  }

  // Change blocks: of the change files, of the snapshots, and one block of
  // many ops with commit messages and timestamps.
  size_t n = 0;
  for (const Blob& b : changes) {
    for (const Blob& block : blocks_of(b)) put("change_block", "change-" + std::to_string(n++), block);
  }
  n = 0;
  for (const auto& s : snapshots) {
    for (const Blob& block : blocks_of(s.blob)) put("change_block", "stored-" + std::to_string(n++), block);
  }

  // Columns: a selector byte (see columns.cc), then real column bytes.
  {
    kelp::AnyRleEncoder<uint64_t> any;
    for (uint64_t v : {1, 1, 1, 7, 9, 300, 300}) any.append(v);
    kelp::DeltaRleEncoder<int64_t> delta;
    for (int64_t v : {10, 11, 12, 13, 20, -5}) delta.append(v);
    kelp::BoolRleEncoder flags;
    for (bool v : {false, false, true, true, true, false}) flags.append(v);
    kelp::DeltaOfDeltaEncoder dod;
    for (int64_t v : {1700000000, 1700000001, 1700000002, 1700000100}) (void)dod.append(v);
    put("columns", "any-rle-u64", with_selector(2, any.finish()));
    put("columns", "delta-rle-i64", with_selector(5, delta.finish()));
    put("columns", "bool-rle", with_selector(6, flags.finish()));
    Blob d = dod.finish();
    d.insert(d.begin(), 4);  // the value count
    put("columns", "delta-of-delta", with_selector(7, d));
    put("columns", "version-vector", with_selector(13, kelp::VersionVector{{1, 5}, {2, 3}}.encode()));
    put("columns", "frontiers",
        with_selector(13, kelp::Frontiers::from_ids({kelp::ID{1, 4}, kelp::ID{2, 2}}).encode()));
    std::vector<Blob> blocks = blocks_of(engine);
    if (!blocks.empty()) {
      auto env = kelp::parse_encoded_block(blocks.front());
      if (env.ok()) {
        put("columns", "op-table", with_selector(9, Blob(env->ops.begin() + 1, env->ops.end())));
        put("columns", "container-rows", with_selector(11, Blob(env->cids.begin(), env->cids.end())));
        Blob values(env->values.begin(), env->values.end());
        values.insert(values.begin(), {11, 0});  // KelpValue payloads
        put("columns", "values", with_selector(12, values));
      }
    }
  }

  // Movable lists: the base and the two peers' updates, and the states the
  // documents hold.
  {
    kelp::fuzz::MovableListHistory h = kelp::fuzz::movable_list_history();
    for (size_t i = 0; i < h.updates.size(); ++i) {
      put("movable_list_updates", "peer-" + std::to_string(i + 1) + ".kelp", h.updates[i]);
    }
    put("movable_list_updates", "base.kelp", h.base);
    auto doc = kelp::KelpDocImpl::from_snapshot_public(h.base);
    for (size_t i = 0; doc.ok() && i <= h.updates.size(); ++i) {
      if (i > 0) (void)doc->import(h.updates[i - 1]);
      put("movable_list_state", "merged-" + std::to_string(i), movable_list_body(*doc));
    }
  }

  // Handshakes: the three modes.
  ko::SyncHandshake sync{ko::SyncHandshake::Sync{"alpha", "01J8ZQ3V7X0000000000000000", kelp::VersionVector{{1, 5}}}};
  ko::SyncHandshake all{ko::SyncHandshake::SyncAll{
      {ko::ProjectEntry{"alpha", "01J8ZQ3V7X0000000000000000", kelp::VersionVector{{1, 5}, {2, 1}}},
       ko::ProjectEntry{"beta", "01J8ZQ3V7X0000000000000001", kelp::VersionVector()}}}};
  put("sync_handshake", "sync", text(sync.serialize()));
  put("sync_handshake", "sync-all", text(all.serialize()));
  put("sync_handshake", "bootstrap", text(R"({"mode":"Bootstrap","version_vector":[0]})"));

  put("task_import", "project-export.jsonl", read_file(argv[2]));

  // Shallow snapshots of a two-peer history at a few versions, and a blob
  // of every export mode for the metadata reader.
  History h = two_peer_history();
  for (size_t i : {size_t{0}, size_t{2}, h.versions.size() - 1}) {
    auto shallow = h.doc.export_(kelp::ExportMode::shallow_snapshot(h.versions[i]));
    if (shallow.ok()) put("doc_shallow_snapshot", "two-peers-shallow-" + std::to_string(i) + ".kelp", *shallow);
  }
  // One whose start lies more than 256 ops back, so that it carries the
  // latest state beside the root's: a task map made before the start and
  // written after it, and a root map written after it alone.
  {
    kelp::KelpDocImpl d = kelp::KelpDocImpl::new_public();
    (void)d.set_peer_id(7);
    auto task = d.get_map("tasks").insert_container("01J00000000000000000000001", kelp::MapHandler::new_detached());
    if (task.ok()) (void)task->insert("title", kelp::KelpValue::from_text("first"));
    (void)d.get_map("meta").insert("schema_version", kelp::KelpValue::from_i64(1));
    d.commit();
    kelp::Frontiers start = d.oplog_frontiers();
    for (int i = 0; i < 300; ++i) {
      (void)d.get_map("m").insert("k" + std::to_string(i % 40), kelp::KelpValue::from_i64(i));
      if (task.ok() && i % 100 == 0) (void)task->insert("status", kelp::KelpValue::from_text("s" + std::to_string(i)));
    }
    d.commit();
    auto shallow = d.export_(kelp::ExportMode::shallow_snapshot(start));
    if (shallow.ok()) put("doc_shallow_snapshot", "shallow-with-latest-state.kelp", *shallow);
  }
  const struct {
    const char* name;
    kelp::ExportMode mode;
  } modes[] = {
      {"snapshot", kelp::ExportMode::snapshot()},
      {"updates", kelp::ExportMode::updates(kelp::VersionVector())},
      {"updates-since", kelp::ExportMode::updates(kelp::VersionVector{{1, 1}})},
      {"updates-in-range", kelp::ExportMode::updates_in_range({kelp::IdSpan{1, 1, 3}})},
      {"shallow", kelp::ExportMode::shallow_snapshot(h.versions[2])},
      {"state-only", kelp::ExportMode::state_only(std::nullopt)},
      {"snapshot-at", kelp::ExportMode::snapshot_at(h.versions[3])},
  };
  for (const auto& m : modes) {
    auto out = h.doc.export_(m.mode);
    if (out.ok()) put("import_blob_meta", std::string("two-peers-") + m.name + ".kelp", *out);
  }
  // Updates holding text ops, as they meet the document of doc_import_text:
  // its second peer going on (a linear import), its first peer going on
  // from before the second's edits (concurrent ones), and what a peer that
  // has both sends: its whole history, a snapshot, a shallow snapshot.
  {
    const Blob texts = kelp::fuzz::two_peer_text_snapshot();
    auto on_top = kelp::KelpDocImpl::from_snapshot_public(texts);
    if (on_top.ok()) {
      const kelp::VersionVector start = on_top->oplog_vv();
      const kelp::Frontiers start_f = on_top->oplog_frontiers();
      (void)on_top->set_peer_id(2);
      kelp::fuzz::edit_texts(*on_top);
      auto linear = on_top->export_(kelp::ExportMode::updates(start));
      if (linear.ok()) put("doc_import_text", "second-peer-goes-on.kelp", *linear);
      kelp::VersionVector first_only;
      first_only.insert(1, start.end_of(1));
      auto earlier = on_top->fork_at(kelp::Frontiers(kelp::ID{1, start.end_of(1) - 1}));
      if (earlier.ok()) {
        (void)earlier->set_peer_id(3);
        kelp::fuzz::edit_texts(*earlier);
        auto concurrent = earlier->export_(kelp::ExportMode::updates(first_only));
        if (concurrent.ok()) {
          put("doc_import_text", "concurrent-peer.kelp", *concurrent);
          (void)on_top->import(*concurrent);
        }
      }
      const struct {
        const char* name;
        kelp::ExportMode mode;
      } text_modes[] = {
          {"whole-history.kelp", kelp::ExportMode::updates(kelp::VersionVector())},
          {"snapshot.kelp", kelp::ExportMode::snapshot()},
          {"shallow.kelp", kelp::ExportMode::shallow_snapshot(start_f)},
      };
      for (const auto& m : text_modes) {
        auto out = on_top->export_(m.mode);
        if (out.ok()) put("doc_import_text", m.name, *out);
      }
    }
  }
  put("import_blob_meta", "project-base.kelp", base);
  if (!changes.empty()) put("import_blob_meta", "project-change-0.kelp", changes.front());

  // Trees: the two-peer tree's snapshot and peer 3's update on it, the
  // whole history as one update, and snapshot bodies of that tree, of an
  // empty one and of a chain with a deleted branch.
  {
    kelp::fuzz::TreeHistory th = kelp::fuzz::two_peer_tree_history();
    put("doc_import_tree", "two-peers.kelp", th.snapshot);
    put("doc_import_tree", "peer-3-update.kelp", th.update);
    auto d = kelp::KelpDocImpl::from_snapshot_public(th.snapshot);
    if (d.ok()) {
      (void)d->import(th.update);
      auto whole = d->export_(kelp::ExportMode::updates(kelp::VersionVector()));
      if (whole.ok()) put("doc_import_tree", "whole-history.kelp", *whole);
      put("tree_state", "three-peers", tree_body(*d));
    }
    Blob empty;
    kelp::TreeState(kelp::ContainerIdx{}, 1).encode_snapshot(empty);
    put("tree_state", "empty", empty);
    kelp::KelpDocImpl chain = kelp::KelpDocImpl::new_public();
    (void)chain.set_peer_id(4);
    kelp::TreeHandler t = chain.get_tree("t");
    kelp::TreeParentId at = kelp::TreeParentId::root();
    std::vector<kelp::TreeID> made;
    for (int i = 0; i < 12; ++i) {
      auto n = t.create(at);
      if (!n.ok()) break;
      made.push_back(*n);
      at = kelp::TreeParentId::node_of(*n);
    }
    if (made.size() > 6) (void)t.delete_(made[6]);
    chain.commit();
    put("tree_state", "chain-with-deleted-branch", tree_body(chain));
    // A wide tree with no deleted node: sibling lists past their array form
    // and node storage past its first blocks when decoded, and the imports'
    // local edits take the one-pass create and move.
    kelp::KelpDocImpl wide = kelp::KelpDocImpl::new_public();
    (void)wide.set_peer_id(5);
    kelp::TreeHandler w = wide.get_tree("t");
    std::vector<kelp::TreeID> tops;
    for (int i = 0; i < 40; ++i) {
      auto n = w.create(kelp::TreeParentId::root());
      if (n.ok()) tops.push_back(*n);
    }
    for (size_t i = 0; i + 1 < tops.size() && i < 20; ++i) {
      (void)w.move_to(tops[i + 1], kelp::TreeParentId::node_of(tops[0]), i);
    }
    wide.commit();
    put("tree_state", "wide", tree_body(wide));
    auto wide_snapshot = wide.export_(kelp::ExportMode::snapshot());
    if (wide_snapshot.ok()) put("doc_import_tree", "wide.kelp", *wide_snapshot);
  }
  // JSON change documents: the project's history and the two peers', with
  // and without a peer table, and ops of every container kind.
  auto put_json = [&](const std::string& name, kelp::KelpDocImpl& d) {
    for (bool compress : {false, true}) {
      auto json = d.changes_to_json(kelp::VersionVector(), d.oplog_vv(), compress);
      if (json.ok()) put("json_changes", name + (compress ? "-peers.json" : ".json"), text(json->to_json_text()));
    }
  };
  if (auto project_doc = kelp::KelpDocImpl::from_snapshot_public(base); project_doc.ok()) {
    for (const Blob& c : changes) (void)project_doc->import(c);
    put_json("project", *project_doc);
  }
  put_json("two-peers", h.doc);
  put("json_changes", "every-kind.json", text(kEveryKindJson));
  put("json_changes", "array-forms.json",
      text(
          R"([1,{"3":2},["3"],[["3@0",7,["2@0"],3,"m",[{"c":"cid:root-m:Map","d":["insert","a",[1,2.5,"x"]],"e":3}]]]])"));
  put("json_changes", "text-delta.json",
      text(R"([{"retain":2},{"insert":"ab","attributes":{"bold":true}},{"delete":1}])"));
  return 0;
}
