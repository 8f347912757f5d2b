// KelpDoc: the public handle of a document, what a program that embeds the
// engine holds. It is one counted reference to the document (copying shares
// it), always in auto-commit mode when handed out, and every operation goes
// to the engine's document (KelpDocImpl, kelp/internal/doc) with its result
// unchanged.
//
//   kelp::KelpDoc doc = kelp::KelpDoc::new_public();
//   kelp::KelpMap tasks = doc.get_map("tasks");
//   auto bytes = doc.export_public(kelp::ExportMode::snapshot());
//
// This header and the others of kelp/api name the engine's own types only
// by declaration; including them brings the engine's vocabulary (values,
// ids, versions, errors) and nothing of its internals.
#ifndef KELP_API_KELP_DOC_H_
#define KELP_API_KELP_DOC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/container_value_visitor.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/kv_store/bytes.h"
#include "kelp/version/counter_span_map.h"
#include "kelp/version/export_mode.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/import_status.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class KelpDocImpl;
class KelpList;
class KelpMap;

class KelpDoc {
 public:
  // A new empty document: random peer id, default settings.
  static KelpDoc new_public();
  // A new document loaded from a snapshot blob (mode 3; mode 2 is refused
  // with ImportUnsupportedEncodingMode, any other with DecodeError "Invalid
  // encode mode").
  static Result<KelpDoc> from_snapshot_public(std::span<const uint8_t> bytes);
  // The same over a blob already held in a shared byte string: the document
  // keeps sharing it rather than copying a large base file.
  static Result<KelpDoc> from_snapshot_public(Bytes blob);

  KelpDoc(const KelpDoc& other);
  KelpDoc& operator=(const KelpDoc& other);
  KelpDoc(KelpDoc&&) noexcept;
  KelpDoc& operator=(KelpDoc&&) noexcept;
  // The last handle commits the open transaction before the document goes.
  ~KelpDoc();

  // Whether both handles share one document.
  bool same_doc(const KelpDoc& other) const;

  PeerID peer_id() const;
  // Refuses PeerID::MAX (InvalidPeerID); an open transaction is committed
  // under the old peer first.
  Result<void> set_peer_id(PeerID peer);

  // ---- Reads ----
  VersionVector oplog_vv() const;
  Frontiers oplog_frontiers() const;
  Frontiers state_frontiers() const;
  size_t len_changes() const;
  // Changes imported but held back until the changes they depend on
  // arrive: how many, and per peer the counters they span.
  size_t pending_change_count() const;
  CounterSpanMap pending_change_spans() const;
  bool has_container(const ContainerID& id) const;
  // The attached handle of the root map `root_name`.
  KelpMap get_map(std::string_view root_name) const;
  // The attached handle of the root list `root_name`.
  KelpList get_list(std::string_view root_name) const;
  // Root name -> deep value of every root container. A stored record that
  // does not decode stops the program; try_get_deep_value returns it.
  KelpValue get_deep_value() const;
  Result<KelpValue> try_get_deep_value() const;
  // Every container's shallow value handed to `visitor` in one pass that
  // copies and keeps nothing (kelp/common/container_value_visitor.h): the
  // way to read a whole large document when only some of it is kept.
  // Containers come in no particular order, reachable or not; `visitor` must
  // not use the document. Errors: a stored record that does not decode.
  Result<void> scan_container_values(ContainerValueVisitor& visitor) const;

  // ---- Commits ----
  // Commits the open transaction and opens the next.
  void commit();
  // The same inside one lock of the transaction slot; an empty
  // transaction's settings are not carried.
  void commit_then_renew();

  // ---- Import and export ----
  // Commits, imports a snapshot or update blob, renews.
  Result<ImportStatus> import(std::span<const uint8_t> bytes);
  // Several blobs, one state catch-up and one delivery of events at the end.
  Result<ImportStatus> import_batch(std::span<const std::vector<uint8_t>> blobs);
  // Imports blobs in order, as `import` of each one after another would,
  // with one state catch-up for a run of update bundles; returns each
  // blob's own outcome in that order. `next` gives the next blob, or none
  // after the last; its bytes need to stay valid only until the next call,
  // and it must not use this document.
  using NextBlob = std::function<std::optional<std::span<const uint8_t>>()>;
  std::vector<Result<ImportStatus>> import_each(const NextBlob& next);
  // Commits, writes the blob the mode asks for, renews.
  Result<std::vector<uint8_t>, KelpEncodeError> export_public(const ExportMode& mode);

  // "KelpDoc { config: ..., auto_commit: true, detached: false }"
  std::string debug_string() const;

  // For the engine's public layer and its tests: a handle over `impl`'s
  // document, and the engine's document behind this handle.
  explicit KelpDoc(KelpDocImpl impl);
  KelpDocImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<KelpDocImpl> impl_;  // never null but when moved from
};

}  // namespace kelp

#endif  // KELP_API_KELP_DOC_H_
