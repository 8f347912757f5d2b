/*
 * Creates, copies and prints the shared cells behind a document's settings, and draws random bytes
 * from the operating system. The flags and the merge interval are atomics, but the set of deleted
 * roots is a plain container, so its mutex is held wherever it is touched here. The random
 * functions keep no state: next_u64 fills its eight bytes through fill_bytes.
 */
#include "kelp/internal/doc/configure.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kelp {

Configure::Configure()
    : text_style_config_(std::make_shared<SharedStyleConfig>()),
      record_timestamp_(std::make_shared<std::atomic<bool>>(false)),
      merge_interval_in_s_(std::make_shared<std::atomic<int64_t>>(1000)),
      editable_detached_mode_(std::make_shared<std::atomic<bool>>(false)),
      deleted_root_containers_(std::make_shared<DeletedRootContainers>()),
      hide_empty_root_containers_(std::make_shared<std::atomic<bool>>(false)) {}

Configure Configure::fork() const {
  // The constructor gives c cells of its own, so the setters below write nothing that this object
  // or its copies share.
  Configure c;
  c.set_text_styles(text_styles());
  c.set_record_timestamp(record_timestamp());
  c.set_merge_interval(merge_interval());
  c.set_editable_detached_mode(editable_detached_mode());
  {
    // Only the source's mutex is needed: c is still local and no other thread can reach its set.
    std::lock_guard<std::mutex> lock(deleted_root_containers_->mu);
    c.deleted_root_containers_->ids = deleted_root_containers_->ids;
  }
  c.set_hide_empty_root_containers(hide_empty_root_containers());
  return c;
}

void Configure::set_default_text_style(std::optional<StyleConfig> style) { text_style_config_->set_default(style); }

bool Configure::is_deleted_root(const ContainerID& id) const {
  std::lock_guard<std::mutex> lock(deleted_root_containers_->mu);
  return deleted_root_containers_->ids.count(id) != 0;
}

void Configure::add_deleted_root(const ContainerID& id) {
  std::lock_guard<std::mutex> lock(deleted_root_containers_->mu);
  deleted_root_containers_->ids.insert(id);
}

std::string Configure::debug_string() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  size_t deleted;
  {
    std::lock_guard<std::mutex> lock(deleted_root_containers_->mu);
    deleted = deleted_root_containers_->ids.size();
  }
  return std::string("Configure { record_timestamp: ") + b(record_timestamp()) +
         ", merge_interval_in_s: " + std::to_string(merge_interval()) +
         ", editable_detached_mode: " + b(editable_detached_mode()) +
         ", deleted_root_containers: " + std::to_string(deleted) +
         ", hide_empty_root_containers: " + b(hide_empty_root_containers()) + " }";
}

void DefaultRandom::fill_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each turn asks for the rest, and a call
    // interrupted by a signal is repeated.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("called `Result::unwrap()` on an `Err` value\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t DefaultRandom::next_u64() {
  uint8_t b[8];
  fill_bytes(b);
  uint64_t v = 0;
  // Starting at b[7] leaves b[0] in the lowest byte: bytes 1, 2 and then zeros give 2 * 256 + 1 =
  // 513.
  for (int i = 7; i >= 0; i--) v = v << 8 | b[i];
  return v;
}

}  // namespace kelp
