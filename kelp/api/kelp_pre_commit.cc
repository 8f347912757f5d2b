/*
 * Forwards hook settings to the commit's shared modifier; the methods are const because they
 * change what `m_` points to, not the handle.
 */
#include "kelp/api/kelp_pre_commit.h"

#include <string>
#include <utility>

#include "kelp/internal/doc/pre_commit.h"

namespace kelp {

KelpChangeModifier::KelpChangeModifier(std::shared_ptr<ChangeModifier> m) : m_(std::move(m)) {}

const KelpChangeModifier& KelpChangeModifier::set_message(std::string_view message) const {
  m_->set_message(std::string(message));
  return *this;
}

const KelpChangeModifier& KelpChangeModifier::set_timestamp(int64_t timestamp) const {
  m_->set_timestamp(timestamp);
  return *this;
}

const KelpChangeModifier& KelpChangeModifier::set_timestamp_now() const {
  // The qualifier is needed: unqualified, the name would find this member instead of the free
  // function.
  kelp::set_timestamp_now(*m_);
  return *this;
}

}  // namespace kelp
