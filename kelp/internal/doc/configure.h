// A document's settings, each in its own shared cell. The op log, the state
// and the change store hold copies of one Configure, so a value set through
// the document is seen at once by every part of the engine that reads it.
#ifndef KELP_INTERNAL_DOC_CONFIGURE_H_
#define KELP_INTERNAL_DOC_CONFIGURE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kelp/common/container_id.h"
#include "kelp/internal/container/richtext/style_config.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/state_config.h"

namespace kelp {

// Copying a Configure copies its shared references: copy and source share
// every cell. fork() makes new cells instead. Scalars are read and written
// without a lock, each on its own.
class Configure {
 public:
  // The defaults, each in a new cell: the default text styles (bold, italic
  // and underline expand after; link, highlight, comment and code neither
  // way), no timestamps, merge interval 1000 s, detached editing off, no
  // deleted roots, hiding off.
  Configure();

  // New cells holding copies of the current values.
  Configure fork() const;

  // The text style table (shared with the text states) and its copy.
  const StyleConfigRef& text_style_config() const { return text_style_config_; }
  StyleConfigMap text_styles() const { return text_style_config_->get(); }
  // Replaces the whole table.
  void set_text_styles(StyleConfigMap map) { text_style_config_->set(std::move(map)); }
  // The configuration of keys the table does not name (none: such keys
  // have no configuration).
  void set_default_text_style(std::optional<StyleConfig> style);

  bool record_timestamp() const { return record_timestamp_->load(std::memory_order_relaxed); }
  void set_record_timestamp(bool on) { record_timestamp_->store(on, std::memory_order_relaxed); }

  int64_t merge_interval() const { return merge_interval_in_s_->load(std::memory_order_relaxed); }
  void set_merge_interval(int64_t seconds) { merge_interval_in_s_->store(seconds, std::memory_order_relaxed); }

  bool editable_detached_mode() const { return editable_detached_mode_->load(std::memory_order_relaxed); }
  void set_editable_detached_mode(bool on) { editable_detached_mode_->store(on, std::memory_order_relaxed); }

  bool hide_empty_root_containers() const { return hide_empty_root_containers_->load(std::memory_order_relaxed); }
  void set_hide_empty_root_containers(bool on) { hide_empty_root_containers_->store(on, std::memory_order_relaxed); }

  // The shared cells, for the parts of the engine that keep them (the change
  // store takes the merge interval cell when the document is built).
  const std::shared_ptr<std::atomic<int64_t>>& merge_interval_cell() const { return merge_interval_in_s_; }
  const std::shared_ptr<DeletedRootContainers>& deleted_root_containers() const { return deleted_root_containers_; }

  // The same cells as the op log's and the state's settings.
  OpLogSettings oplog_settings() const {
    return OpLogSettings{record_timestamp_, editable_detached_mode_, merge_interval_in_s_};
  }
  StateConfig state_config() const {
    return StateConfig{text_style_config_, deleted_root_containers_, hide_empty_root_containers_};
  }

  // Whether `id` was deleted as a root; adds a deleted root.
  bool is_deleted_root(const ContainerID& id) const;
  void add_deleted_root(const ContainerID& id);

  // "Configure { record_timestamp: false, merge_interval_in_s: 1000, ... }".
  std::string debug_string() const;

 private:
  StyleConfigRef text_style_config_;
  std::shared_ptr<std::atomic<bool>> record_timestamp_;
  std::shared_ptr<std::atomic<int64_t>> merge_interval_in_s_;
  std::shared_ptr<std::atomic<bool>> editable_detached_mode_;
  std::shared_ptr<DeletedRootContainers> deleted_root_containers_;
  std::shared_ptr<std::atomic<bool>> hide_empty_root_containers_;
};

// Bytes from the operating system's cryptographic generator. Its failure is
// fatal: a document without a random peer id could collide with another.
struct DefaultRandom {
  static void fill_bytes(std::span<uint8_t> out);
  // Eight random bytes read little-endian.
  static uint64_t next_u64();
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_CONFIGURE_H_
