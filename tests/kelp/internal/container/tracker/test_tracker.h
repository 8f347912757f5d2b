// Helpers for the tracker tests: reading a tracker's sequence, applying its
// differences, and a small model of peers that edit one list concurrently.
//
// Elements are list values named by their index in a shared value arena: a
// Text chunk [a, b) stands for the values a .. b-1. A fresh tracker's
// placeholder of unknown content sits after everything these tests insert
// and is never read.
#ifndef TESTS_KELP_INTERNAL_CONTAINER_TRACKER_TEST_TRACKER_H_
#define TESTS_KELP_INTERNAL_CONTAINER_TRACKER_TEST_TRACKER_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kelp/internal/container/tracker/tracker.h"

namespace kelp {

// The values visible at the tracker's current version.
inline std::vector<uint32_t> visible(const Tracker& t) {
  std::vector<uint32_t> out;
  for (const FugueSpan& s : t.rope().tree().iter()) {
    if (!s.is_activated() || s.content.kind() != RichtextChunkKind::Text) continue;
    for (uint32_t v = s.content.start(); v < s.content.end(); ++v) out.push_back(v);
  }
  return out;
}

// `base` after the steps of `diff`.
inline std::vector<uint32_t> apply_steps(RopeDiffIter diff, const std::vector<uint32_t>& base) {
  std::vector<uint32_t> out;
  size_t at = 0;
  while (std::optional<RopeDiffStep> step = diff.next()) {
    if (const auto* r = std::get_if<RopeDiffStep::Retain>(&step->v)) {
      EXPECT_LE(at + r->len, base.size());
      for (uint64_t i = 0; i < r->len && at < base.size(); ++i) out.push_back(base[at++]);
    } else if (const auto* d = std::get_if<RopeDiffStep::Delete>(&step->v)) {
      at += d->len;
    } else {
      const auto& ins = std::get<RopeDiffStep::Insert>(step->v);
      for (uint32_t v = ins.chunk.start(); v < ins.chunk.end(); ++v) out.push_back(v);
    }
  }
  for (; at < base.size(); ++at) out.push_back(base[at]);
  return out;
}

// One list op as peers make and exchange it.
struct SimOp {
  IdFull id;
  VersionVector deps;  // the version it was made at
  bool is_insert = true;
  uint64_t pos = 0;
  RichtextChunk values = RichtextChunk::new_unknown(0);  // inserts
  ID target;                                             // deletes: the first deleted element
  uint64_t len = 0;                                      // deletes

  uint32_t atoms() const { return is_insert ? values.len() : static_cast<uint32_t>(len); }
};

// Checks the tracker out to the op's version and records the op.
inline void feed(Tracker& t, const SimOp& op) {
  t.checkout(op.deps, false);
  Result<void> r = op.is_insert ? t.insert(op.id, op.pos, op.values)
                                : t.delete_(op.id.id(), op.target, static_cast<int64_t>(op.pos), op.len, false);
  ASSERT_TRUE(r.ok());
}

// The version that holds every op of `ops`.
inline VersionVector version_of(const std::vector<SimOp>& ops) {
  VersionVector v;
  for (const SimOp& op : ops) v.insert_max(op.id.peer, op.id.counter + static_cast<Counter>(op.atoms()));
  return v;
}

// The id of the element at visible position `pos` of `t`'s current version.
inline ID id_at(const Tracker& t, uint64_t pos) {
  for (const FugueSpan& s : t.rope().tree().iter()) {
    if (!s.is_activated()) continue;
    if (pos < s.rle_len()) return s.real_id->to_id().inc(static_cast<int64_t>(pos));
    pos -= s.rle_len();
  }
  ADD_FAILURE() << "no element at the position";
  return ID{};
}

// Peers editing one list, each with its own tracker and the ops it knows.
class Peers {
 public:
  explicit Peers(size_t n) : trackers_(n), known_(n) {
    for (size_t i = 0; i < n; ++i) peer_ids_.push_back(10 + 7 * i);
  }

  size_t size() const { return trackers_.size(); }
  Tracker& tracker(size_t p) { return trackers_[p]; }
  const std::vector<SimOp>& ops() const { return all_; }
  // The sequence of each recorded version, in the order made.
  const std::vector<std::pair<VersionVector, std::vector<uint32_t>>>& history() const { return history_; }

  // Peer p inserts n new values at `pos` of what it sees.
  void insert(size_t p, uint64_t pos, uint32_t n) {
    SimOp op = make(p, n);
    op.pos = pos;
    op.values = RichtextChunk::new_text(next_value_, next_value_ + n);
    next_value_ += n;
    apply_local(p, std::move(op));
  }
  // Peer p deletes n of the values it sees from `pos`.
  void erase(size_t p, uint64_t pos, uint64_t n) {
    SimOp op = make(p, static_cast<uint32_t>(n));
    op.is_insert = false;
    op.pos = pos;
    op.len = n;
    op.target = id_at(trackers_[p], pos);
    apply_local(p, std::move(op));
  }
  // Peer `to` receives every op `from` knows, in an order that respects
  // causality.
  void sync(size_t from, size_t to) {
    std::vector<SimOp> fresh;
    for (const SimOp& op : known_[from]) {
      if (!version_of(known_[to]).includes_id(op.id.id())) fresh.push_back(op);
    }
    std::sort(fresh.begin(), fresh.end(), [](const SimOp& a, const SimOp& b) {
      return a.id.lamport != b.id.lamport ? a.id.lamport < b.id.lamport : a.id.peer < b.id.peer;
    });
    for (const SimOp& op : fresh) {
      feed(trackers_[to], op);
      known_[to].push_back(op);
    }
    trackers_[to].checkout(version_of(known_[to]), false);
  }
  // What peer p sees at everything it knows.
  std::vector<uint32_t> view(size_t p) {
    trackers_[p].checkout(version_of(known_[p]), false);
    return visible(trackers_[p]);
  }
  size_t visible_count(size_t p) { return view(p).size(); }

 private:
  SimOp make(size_t p, uint32_t atoms) {
    SimOp op;
    op.deps = version_of(known_[p]);
    Lamport lamport = 0;
    for (const SimOp& k : known_[p]) lamport = std::max<Lamport>(lamport, k.id.lamport + k.atoms());
    op.id = IdFull{peer_ids_[p], lamport, op.deps.end_of(peer_ids_[p])};
    (void)atoms;
    return op;
  }
  void apply_local(size_t p, SimOp op) {
    feed(trackers_[p], op);
    known_[p].push_back(op);
    all_.push_back(op);
    history_.emplace_back(version_of(known_[p]), visible(trackers_[p]));
  }

  std::vector<Tracker> trackers_;
  std::vector<std::vector<SimOp>> known_;
  std::vector<PeerID> peer_ids_;
  std::vector<SimOp> all_;
  std::vector<std::pair<VersionVector, std::vector<uint32_t>>> history_;
  uint32_t next_value_ = 0;
};

}  // namespace kelp

#endif  // TESTS_KELP_INTERNAL_CONTAINER_TRACKER_TEST_TRACKER_H_
