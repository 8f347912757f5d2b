// Three peers edit one document (a root map and a root list, maps and lists
// nested in them; map values from a small set, so that peers write equal
// values concurrently) and exchange updates in the order the input picks:
// at once, held back and delivered out of order, each imported into the
// receiver's live document. Peers at one version must read the same value
// and the same winner of every map key, at any point and after everything
// is delivered, as a newcomer that imports it all in one batch does. At
// versions of two or more heads, every export kind reloads to the
// document's value there (read by a checkout of a fork).
//
// The input is a script, one step per byte: the step's kind in the low
// three bits, the peer in the others; arguments follow in the next bytes.
//   0-2  edit:     target container, then op and its operands
//   3    commit
//   4    send:     receiver; the updates it lacks, imported at once
//   5    hold:     receiver; the same, kept in its inbox
//   6    deliver:  which of the peer's held updates arrives now
//   7    exports:  a version of two or more heads the peer holds (its
//                  latest, or one seen earlier), checked in every mode
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"

namespace {

using kelp::ExportMode;
using kelp::Frontiers;
using kelp::Handler;
using kelp::KelpDocImpl;
using kelp::KelpValue;
using kelp::ListHandler;
using kelp::MapHandler;
using kelp::VersionVector;
using kelp::fuzz::check;

constexpr int kPeers = 3;
constexpr size_t kMaxSteps = 96;
constexpr size_t kMaxContainers = 12;
constexpr int kMaxExportChecks = 2;  // besides the one after settling
constexpr size_t kMaxVersionsKept = 16;
constexpr const char* kKeys[] = {"k0", "k1", "k2"};

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

KelpValue value_of(uint8_t b) {
  switch (b % 5) {
    case 0: return KelpValue::from_i64(1);
    case 1: return KelpValue::from_i64(2);
    case 2: return KelpValue::from_text("x");
    case 3: return KelpValue::from_bool(true);
    default: return KelpValue::null();
  }
}

std::vector<uint8_t> must_export(KelpDocImpl& doc, const ExportMode& mode) {
  auto out = doc.export_(mode);
  if (!out.ok()) std::fprintf(stderr, "%s: %s\n", mode.debug_string().c_str(), out.error().to_string().c_str());
  check(out.ok(), "an export at a version the document holds succeeds");
  return std::move(out).value();
}

KelpDocImpl must_load(const std::vector<uint8_t>& blob) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  auto r = doc.import(blob);
  if (!r.ok()) std::fprintf(stderr, "reload: %s\n", r.error().to_string().c_str());
  check(r.ok(), "an export loads into an empty document");
  return doc;
}

// Every live container, roots first.
std::vector<Handler> containers(KelpDocImpl& doc) {
  std::vector<Handler> out = {Handler(doc.get_map("m")), Handler(doc.get_list("l"))};
  for (size_t i = 0; i < out.size(); ++i) {
    Handler h = out[i];  // a copy: pushing moves the elements
    if (const MapHandler* m = h.as_map()) {
      for (const kelp::ValueOrHandler& v : m->values()) {
        if (v.is_handler()) out.push_back(v.handler());
      }
    } else if (const ListHandler* l = h.as_list()) {
      for (uint64_t k = 0, n = l->len(); k < n; ++k) {
        std::optional<kelp::ValueOrHandler> v = l->get_value_or_handler(k);
        if (v && v->is_handler()) out.push_back(v->handler());
      }
    }
  }
  return out;
}

// The deep value with both roots looked up: a root only looked up shows as
// empty, one never asked for not at all.
KelpValue shown(KelpDocImpl& doc) {
  (void)doc.get_map("m");
  (void)doc.get_list("l");
  return doc.get_deep_value();
}

// The value and, per map and key, the peer whose write won: a later
// concurrent write is weighed against that write, so two peers that agree
// on the value alone may still part later.
struct Reading {
  KelpValue value;
  std::map<std::string, std::optional<kelp::PeerID>> winners;
  bool operator==(const Reading& o) const { return value == o.value && winners == o.winners; }
};

std::string text(const Reading& r) {
  std::string out = r.value.to_json_value().dump();
  for (const auto& [key, peer] : r.winners) out += " " + key + "=" + (peer ? std::to_string(*peer) : "-");
  return out;
}

Reading read(KelpDocImpl& doc) {
  Reading r{shown(doc), {}};
  for (const Handler& h : containers(doc)) {
    if (const MapHandler* m = h.as_map()) {
      for (const char* key : kKeys) r.winners[m->id().to_string() + "/" + key] = m->get_last_editor(key);
    }
  }
  return r;
}

Handler new_child(uint8_t b) {
  if (b & 1) {
    ListHandler l = ListHandler::new_detached();
    if (b & 2) (void)l.push(value_of(b >> 2));
    return Handler(l);
  }
  MapHandler m = MapHandler::new_detached();
  if (b & 2) (void)m.insert(kKeys[(b >> 2) % 3], value_of(b >> 4));
  return Handler(m);
}

void edit(KelpDocImpl& doc, Script& s) {
  std::vector<Handler> all = containers(doc);
  const Handler& target = all[s.next() % all.size()];
  const uint8_t op = s.next();
  const bool may_nest = all.size() < kMaxContainers;
  if (const MapHandler* m = target.as_map()) {
    const char* key = kKeys[s.next() % 3];
    switch (op % 4) {
      case 2: (void)m->delete_(key); break;
      case 3:
        if (may_nest) (void)m->insert_container(key, new_child(s.next()));
        break;
      default: (void)m->insert(key, value_of(s.next())); break;
    }
  } else if (const ListHandler* l = target.as_list()) {
    const uint64_t len = l->len();
    const uint8_t where = s.next();
    switch (op % 4) {
      case 2:
        if (len > 0) {
          uint64_t pos = where % len;
          (void)l->delete_(pos, std::min<uint64_t>(len - pos, 1 + (op >> 2) % 2));
        }
        break;
      case 3:
        if (may_nest) (void)l->insert_container(where % (len + 1), new_child(s.next()));
        break;
      default: (void)l->insert(where % (len + 1), value_of(s.next())); break;
    }
  }
}

struct Peer {
  KelpDocImpl doc;
  std::vector<std::vector<uint8_t>> inbox;
};

struct Session {
  std::vector<Peer> peers;
  std::vector<Frontiers> multi_head;  // versions of two or more heads seen
  int export_checks = 0;

  Session() {
    for (int i = 0; i < kPeers; ++i) {
      Peer p{KelpDocImpl::new_public(), {}};
      check(p.doc.set_peer_id(static_cast<kelp::PeerID>(i + 1)).ok(), "a peer id");
      peers.push_back(std::move(p));
    }
  }

  void note_version(KelpDocImpl& doc) {
    Frontiers f = doc.oplog_frontiers();
    if (f.size() < 2 || multi_head.size() >= kMaxVersionsKept) return;
    for (const Frontiers& seen : multi_head) {
      if (seen == f) return;
    }
    multi_head.push_back(std::move(f));
  }

  void import(Peer& to, const std::vector<uint8_t>& blob) {
    auto r = to.doc.import(blob);
    if (!r.ok()) std::fprintf(stderr, "import: %s\n", r.error().to_string().c_str());
    check(r.ok(), "a peer's update imports");
    note_version(to.doc);
    agree_at_equal_versions();
  }

  // Peers with nothing uncommitted at one version read the same.
  void agree_at_equal_versions() {
    for (int i = 0; i < kPeers; ++i) {
      for (int j = i + 1; j < kPeers; ++j) {
        KelpDocImpl& a = peers[i].doc;
        KelpDocImpl& b = peers[j].doc;
        if (a.get_pending_txn_len() != 0 || b.get_pending_txn_len() != 0) continue;
        if (!(a.oplog_vv() == b.oplog_vv())) continue;
        Reading ra = read(a), rb = read(b);
        if (!(ra == rb)) {
          std::fprintf(stderr, "peer %d: %s\npeer %d: %s\n", i + 1, text(ra).c_str(), j + 1, text(rb).c_str());
        }
        check(ra == rb, "peers at one version read the same value and winners");
      }
    }
  }

  void settle() {
    for (Peer& p : peers) {
      p.doc.commit();
      std::vector<std::vector<uint8_t>> held = std::move(p.inbox);
      p.inbox.clear();
      for (const std::vector<uint8_t>& blob : held) import(p, blob);
    }
    for (int round = 0; round < 2; ++round) {
      for (Peer& from : peers) {
        for (Peer& to : peers) {
          if (&from != &to) import(to, must_export(from.doc, ExportMode::updates(to.doc.oplog_vv())));
        }
      }
    }
    KelpDocImpl newcomer = KelpDocImpl::new_public();
    std::vector<std::vector<uint8_t>> all;
    for (Peer& p : peers) all.push_back(must_export(p.doc, ExportMode::updates(VersionVector())));
    check(newcomer.import_batch(all).ok(), "a newcomer imports every update in one batch");
    const Reading want = read(newcomer);
    for (Peer& p : peers) {
      check(p.doc.oplog_vv() == newcomer.oplog_vv(), "every peer holds everything");
      check(read(p.doc) == want, "every peer reads what the newcomer reads");
    }
    Frontiers latest = newcomer.oplog_frontiers();
    if (latest.size() >= 2) {
      check_exports(peers[0].doc, latest);
    } else if (!multi_head.empty()) {
      check_exports(peers[0].doc, multi_head.back());
    }
  }

  // Every export of `doc` at `f` reloads to the document's value at `f`;
  // those that carry the later history, to its latest value as well.
  static void check_exports(KelpDocImpl& doc, const Frontiers& f) {
    doc.commit();
    const KelpValue latest = shown(doc);
    auto fork = doc.fork();
    check(fork.ok(), "a document forks");
    check(fork->checkout(f).ok(), "a fork checks out a version its history holds");
    const KelpValue want = shown(*fork);
    std::optional<VersionVector> vv;
    {
      kelp::OpLogGuard og = doc.inner()->oplog.lock();
      vv = (*og)->dag.frontiers_to_vv(f);
    }
    check(vv.has_value(), "the version is placed");

    KelpDocImpl whole = must_load(must_export(doc, ExportMode::snapshot()));
    check(shown(whole) == latest, "a snapshot reloads to the latest value");
    KelpDocImpl updates = must_load(must_export(doc, ExportMode::updates(VersionVector())));
    check(shown(updates) == latest, "all updates reload to the latest value");

    KelpDocImpl upto = must_load(must_export(doc, ExportMode::updates_up_to(*vv)));
    check(upto.oplog_frontiers() == f, "the updates up to a version reload at it");
    check(shown(upto) == want, "the updates up to a version reload to its value");
    KelpDocImpl at = must_load(must_export(doc, ExportMode::snapshot_at(f)));
    check(at.oplog_frontiers() == f, "a snapshot at a version reloads at it");
    check(shown(at) == want, "a snapshot at a version reloads to its value");
    KelpDocImpl state = must_load(must_export(doc, ExportMode::state_only(f)));
    check(state.oplog_frontiers() == f, "a state-only snapshot reloads at its version");
    check(shown(state) == want, "a state-only snapshot reloads to its version's value");

    KelpDocImpl shallow = must_load(must_export(doc, ExportMode::shallow_snapshot(f)));
    check(shallow.oplog_vv() == doc.oplog_vv(), "a shallow snapshot keeps the later history");
    check(shown(shallow) == latest, "a shallow snapshot reloads to the latest value");
    // Its own snapshot starts where it starts and reads the same.
    KelpDocImpl again = must_load(must_export(shallow, ExportMode::snapshot()));
    check(shown(again) == latest, "a shallow history's snapshot reloads to the latest value");
    check(shallow.checkout(f).ok(), "a shallow history checks out its version");
    check(shown(shallow) == want, "a shallow snapshot holds its version's value");
  }

  void step(Script& s) {
    const uint8_t b = s.next();
    Peer& p = peers[(b >> 3) % kPeers];
    switch (b & 7) {
      case 3: p.doc.commit(); break;
      case 4: {
        Peer& to = peers[s.next() % kPeers];
        if (&to != &p) import(to, must_export(p.doc, ExportMode::updates(to.doc.oplog_vv())));
        break;
      }
      case 5: {
        Peer& to = peers[s.next() % kPeers];
        if (&to != &p) to.inbox.push_back(must_export(p.doc, ExportMode::updates(to.doc.oplog_vv())));
        break;
      }
      case 6: {
        const uint8_t which = s.next();
        if (p.inbox.empty()) break;
        size_t i = which % p.inbox.size();
        std::vector<uint8_t> blob = std::move(p.inbox[i]);
        p.inbox.erase(p.inbox.begin() + static_cast<std::ptrdiff_t>(i));
        import(p, blob);
        break;
      }
      case 7: {
        const uint8_t which = s.next();
        if (export_checks >= kMaxExportChecks) break;
        p.doc.commit();
        Frontiers f = p.doc.oplog_frontiers();
        if (which & 1) {
          // One seen earlier, if this peer holds it.
          if (multi_head.empty()) break;
          f = multi_head[(which >> 1) % multi_head.size()];
          bool held = true;
          for (kelp::ID id : f) held = held && p.doc.oplog_vv().includes_id(id);
          if (!held) break;
        }
        if (f.size() < 2) break;
        ++export_checks;
        check_exports(p.doc, f);
        break;
      }
      default: edit(p.doc, s); break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script{data, size};
  Session session;
  for (size_t n = 0; n < kMaxSteps && !script.done(); ++n) session.step(script);
  session.settle();
  return 0;
}
