#include "kelp/internal/diff/seq_delta.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kelp {

uint64_t SeqDeltaItem::len() const {
  if (const Retain* r = std::get_if<Retain>(&v)) return r->retain;
  if (const Delete* d = std::get_if<Delete>(&v)) return d->del;
  return std::get<Insert>(v).insert.atom_len();
}

void Delta::push(SeqDeltaItem item) {
  if (vec_.empty()) {
    vec_.push_back(std::move(item));
    return;
  }
  SeqDeltaItem& last = vec_.back();
  if (auto* d = std::get_if<SeqDeltaItem::Delete>(&item.v)) {
    if (auto* ld = std::get_if<SeqDeltaItem::Delete>(&last.v)) {
      ld->del += d->del;
    } else {
      vec_.push_back(std::move(item));
    }
    return;
  }
  if (auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
    if (auto* lr = std::get_if<SeqDeltaItem::Retain>(&last.v)) {
      lr->retain += r->retain;
    } else {
      vec_.push_back(std::move(item));
    }
    return;
  }
  // An insert: it goes in front of a trailing delete.
  std::optional<SeqDeltaItem> trailing_delete;
  if (last.is_delete()) {
    trailing_delete = std::move(last);
    vec_.pop_back();
  }
  SeqDeltaItem::Insert& ins = std::get<SeqDeltaItem::Insert>(item.v);
  bool merged = false;
  if (!vec_.empty()) {
    if (auto* li = std::get_if<SeqDeltaItem::Insert>(&vec_.back().v)) merged = li->insert.try_merge(ins.insert);
  }
  if (!merged) vec_.push_back(std::move(item));
  if (trailing_delete) vec_.push_back(std::move(*trailing_delete));
}

Delta&& Delta::retain(uint64_t n) && {
  if (n > 0) push(SeqDeltaItem::retain(n));
  return std::move(*this);
}

Delta&& Delta::del(uint64_t n) && {
  if (n > 0) push(SeqDeltaItem::del(n));
  return std::move(*this);
}

Delta&& Delta::insert(SliceWithId s) && {
  push(SeqDeltaItem::insert(std::move(s)));
  return std::move(*this);
}

namespace {

// Reads a delta front to back; the front item may be cut by take().
class DeltaReader {
 public:
  explicit DeltaReader(std::vector<SeqDeltaItem> items) : items_(std::move(items)) {}
  bool done() const { return next_ >= items_.size(); }
  SeqDeltaItem& front() { return items_[next_]; }
  SeqDeltaItem pop() { return std::move(items_[next_++]); }
  // The first n elements of the front item (all of it when it is not
  // longer); an exhausted reader gives a retain of n.
  SeqDeltaItem take(uint64_t n) {
    if (done()) return SeqDeltaItem::retain(n);
    SeqDeltaItem& f = front();
    if (f.len() <= n) return pop();
    if (auto* r = std::get_if<SeqDeltaItem::Retain>(&f.v)) {
      r->retain -= n;
      return SeqDeltaItem::retain(n);
    }
    if (auto* d = std::get_if<SeqDeltaItem::Delete>(&f.v)) {
      d->del -= n;
      return SeqDeltaItem::del(n);
    }
    return SeqDeltaItem::insert(std::get<SeqDeltaItem::Insert>(f.v).insert.split_front(static_cast<uint32_t>(n)));
  }

 private:
  std::vector<SeqDeltaItem> items_;
  size_t next_ = 0;
};

}  // namespace

Delta Delta::compose(Delta a_delta, Delta b_delta) {
  DeltaReader a(std::move(a_delta.vec_));
  DeltaReader b(std::move(b_delta.vec_));
  Delta out;
  // A leading retain of b passes over a's leading inserts that fit in it.
  if (!b.done() && b.front().is_retain()) {
    uint64_t& r = std::get<SeqDeltaItem::Retain>(b.front().v).retain;
    while (!a.done() && a.front().is_insert() && a.front().len() <= r) {
      r -= a.front().len();
      out.push(a.pop());
    }
    if (r == 0) b.pop();
  }
  while (!a.done() || !b.done()) {
    if (b.done()) {
      while (!a.done()) out.push(a.pop());
      break;
    }
    if (b.front().is_insert()) {
      out.push(b.pop());
      continue;
    }
    if (!a.done() && a.front().is_delete()) {
      out.push(a.pop());
      continue;
    }
    // Zero-length items would stall the walk: an empty insert of a passes
    // through, an empty retain or delete of either side is dropped.
    if (!a.done() && a.front().len() == 0) {
      SeqDeltaItem x = a.pop();
      if (x.is_insert()) out.push(std::move(x));
      continue;
    }
    if (b.front().len() == 0) {
      b.pop();
      continue;
    }
    uint64_t n = a.done() ? b.front().len() : std::min(a.front().len(), b.front().len());
    SeqDeltaItem bp = b.take(n);
    SeqDeltaItem ap = a.take(n);
    if (bp.is_retain()) {
      out.push(std::move(ap));
    } else if (ap.is_retain()) {
      out.push(SeqDeltaItem::del(n));
    }
    // b deleting what a inserted: those elements never appear.
  }
  while (!out.vec_.empty() && out.vec_.back().is_retain()) out.vec_.pop_back();
  return out;
}

std::string Delta::debug_string() const {
  std::string s = "Delta { vec: [";
  for (size_t i = 0; i < vec_.size(); ++i) {
    if (i) s += ", ";
    const SeqDeltaItem& it = vec_[i];
    if (it.is_retain()) {
      s += "Retain(" + std::to_string(it.len()) + ")";
    } else if (it.is_delete()) {
      s += "Delete(" + std::to_string(it.len()) + ")";
    } else {
      const SliceWithId& w = std::get<SeqDeltaItem::Insert>(it.v).insert;
      s += "Insert(";
      if (const SliceRange* r = w.range()) {
        s += r->debug_string();
      } else {
        s += "1 value";
      }
      s += " @ " + w.id.id().to_string() + ")";
    }
  }
  return s + "] }";
}

}  // namespace kelp
