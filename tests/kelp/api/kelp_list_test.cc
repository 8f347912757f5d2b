// The public list handle over attached and detached lists: the index rules
// of its edits, lists of maps, and lists that travel between documents by
// updates and snapshots.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp {
namespace {

// Drives the list handle through edits, cursors, nesting, merging, checkout and events, and
// compares what it reads with small integer lists. The index rules run twice, once on a list
// attached to a document and once on a detached one, while the later tests mostly use attached
// lists because ids, cursors and versions need a document. Each document gets a fixed peer id,
// which makes op ids predictable and keeps concurrent edits apart. Edits are committed before
// versions are recorded or updates exported. A mirror built from events alone serves as a second
// account of the list's contents.
KelpValue i64(int64_t v) { return KelpValue::from_i64(v); }
KelpValue text(std::string_view s) { return KelpValue::from_text(s); }

KelpValue list_of(std::vector<int64_t> vs) {
  std::vector<KelpValue> out;
  for (int64_t v : vs) out.push_back(i64(v));
  return KelpValue::from_list(std::move(out));
}

// Peers that edit concurrently must be given different ids here, since an op is identified by its
// peer and counter. The id is checked with EXPECT because ASSERT cannot be used in a function that
// returns a value.
KelpDocImpl new_doc(PeerID peer) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  EXPECT_TRUE(doc.set_peer_id(peer).ok());
  return doc;
}

// Fills `l` with 0, 1, ..., n - 1.
void fill(const KelpList& l, int64_t n) {
  for (int64_t i = 0; i < n; ++i) ASSERT_TRUE(l.push(i64(i)).ok());
}

// Both forms of a list must answer the index rules alike.
class KelpListIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter true selects the attached form. `doc_` must stay declared before `list_`, since
  // members are initialised in declaration order and the list is taken from the document.
  KelpListIndexTest() : doc_(new_doc(1)), list_(GetParam() ? KelpList(doc_.get_list("l")) : KelpList::create()) {}
  KelpDocImpl doc_;
  KelpList list_;
};

TEST_P(KelpListIndexTest, InsertAndDeleteByIndex) {
  // The steps run on one list, so each starts from the `want` of the step before it, and adding,
  // removing or reordering one changes what the later ones expect.
  struct Step {
    const char* name;
    bool insert;  // else delete
    uint64_t pos;
    // Holds the value for an insert and the length for a delete.
    uint64_t len_or_value;
    bool ok;
    std::vector<int64_t> want;
  };
  // An insert may use the length itself as its position, but a delete must end within the list:
  // from 3 for 2 ends at 5, past the length of 4. A delete of length zero succeeds at any
  // position. With UINT64_MAX, 1 plus the length wraps to 0, so a plain comparison of the end with
  // the length would let it through.
  const Step steps[] = {
      {"append to empty", true, 0, 10, true, {10}},
      {"past the end", true, 2, 99, false, {10}},
      {"append at len", true, 1, 11, true, {10, 11}},
      {"front", true, 0, 9, true, {9, 10, 11}},
      {"middle", true, 1, 5, true, {9, 5, 10, 11}},
      {"zero-length delete far away", false, 1000, 0, true, {9, 5, 10, 11}},
      {"delete past the end", false, 3, 2, false, {9, 5, 10, 11}},
      {"delete with a wrapping length", false, 1, UINT64_MAX, false, {9, 5, 10, 11}},
      {"delete the middle two", false, 1, 2, true, {9, 11}},
      {"delete the last", false, 1, 1, true, {9}},
  };
  for (const Step& s : steps) {
    Result<void> r = s.insert ? list_.insert(s.pos, i64(static_cast<int64_t>(s.len_or_value)))
                              : list_.delete_(s.pos, s.len_or_value);
    EXPECT_EQ(r.ok(), s.ok) << s.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::OutOfBound) << s.name;
    }
    // This runs after refused steps too, so an error must leave the list as it was.
    EXPECT_EQ(list_.get_value(), list_of(s.want)) << s.name;
    EXPECT_EQ(list_.len(), s.want.size()) << s.name;
  }
}

TEST_P(KelpListIndexTest, GetPopPushAndBounds) {
  fill(list_, 3);
  EXPECT_EQ(list_.get(0)->value(), i64(0));
  EXPECT_EQ(list_.get(2)->value(), i64(2));
  // Reading at the length or beyond gives an empty optional, unlike an edit there, which is an
  // error.
  EXPECT_FALSE(list_.get(3).has_value());
  EXPECT_FALSE(list_.get(UINT64_MAX).has_value());

  Result<std::optional<KelpValue>> p = list_.pop();
  ASSERT_TRUE(p.ok());
  // The first dereference opens the Result and the second the optional inside it.
  EXPECT_EQ(**p, i64(2));
  EXPECT_EQ(list_.to_vec(), list_of({0, 1}).as_list());
  ASSERT_TRUE(list_.clear().ok());
  EXPECT_TRUE(list_.is_empty());
  // Popping an empty list succeeds and yields nothing, so callers must look at the optional as
  // well as the status.
  p = list_.pop();
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->has_value());
}

TEST_P(KelpListIndexTest, ContainerValuesAreRefused) {
  ContainerID some = ContainerID::new_root(InternalString("x"), ContainerType::Map);
  // A container id is not accepted as a plain value; child containers go in through
  // insert_container.
  Result<void> r = list_.insert(0, KelpValue::from_container(some));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::ArgErr);
  // The position is checked first.
  r = list_.insert(5, KelpValue::from_container(some));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::OutOfBound);
}

// The generator puts the form into each test's name, so a failure shows which of the two broke the
// rule.
INSTANTIATE_TEST_SUITE_P(AttachedAndDetached, KelpListIndexTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Attached" : "Detached"; });

TEST(KelpListTest, OutOfBoundReportsTheRangeEnd) {
  KelpDocImpl doc = new_doc(1);
  KelpList l(doc.get_list("l"));
  fill(l, 5);
  // The delete starts inside the list but ends at 4 + 2 = 6, and it is this end that the message
  // reports, not the start.
  Result<void> r = l.delete_(4, 2);
  ASSERT_FALSE(r.ok());
  // A match of rfind at position 0 is a prefix test, so whatever follows the sentence is left
  // open.
  EXPECT_EQ(r.error().to_string().rfind("Index out of bound. The given pos is 6, but the length is 5.", 0), 0u)
      << r.error().to_string();
}

TEST(KelpListTest, DeleteRecordsOneOpPerElementWithTheirIds) {
  KelpDocImpl doc = new_doc(3);
  KelpList l(doc.get_list("l"));
  fill(l, 6);
  std::vector<ID> ids;
  // The ids are collected before the delete, because afterwards these indexes lead to other
  // elements or to none.
  for (uint64_t i = 2; i < 5; ++i) ids.push_back(*l.get_id_at(i));
  // Committing first puts the six pushes into the version, so the later difference counts the
  // delete alone.
  doc.commit();
  Counter before = doc.oplog_vv().end_of(3);
  ASSERT_TRUE(l.delete_(2, 3).ok());
  doc.commit();
  // Removing three elements with one call takes three counters, one for each element.
  EXPECT_EQ(doc.oplog_vv().end_of(3), before + 3);
  EXPECT_EQ(l.get_value(), list_of({0, 1, 5}));
  // The removed ids are gone from the list.
  for (uint64_t i = 0; i < l.len(); ++i) {
    for (const ID& id : ids) EXPECT_NE(*l.get_id_at(i), id);
  }
  // Index 3 is now the length, since three of the six elements remain.
  EXPECT_FALSE(l.get_id_at(3).has_value());
}

TEST(KelpListTest, DetachedHandleHasNoIdsOrCursors) {
  KelpList l = KelpList::create();
  fill(l, 2);
  EXPECT_FALSE(l.get_id_at(0).has_value());
  EXPECT_FALSE(l.get_cursor(0, Side::Middle).has_value());
  // A deep value with ids needs container ids from a document, so a detached list reports misuse
  // instead of handing out placeholders.
  Result<KelpValue> deep = l.handler().get_deep_value_with_id();
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind(), KelpError::Kind::MisuseDetachedContainer);
}

TEST(KelpListTest, Cursors) {
  KelpDocImpl doc = new_doc(1);
  KelpList l(doc.get_list("l"));
  // An empty list has no element to anchor to, so the cursor carries no id and the requested
  // Middle becomes Left. An explicit Right is kept.
  std::optional<Cursor> c = l.get_cursor(0, Side::Middle);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->id);
  EXPECT_EQ(c->side, Side::Left);
  EXPECT_EQ(l.get_cursor(0, Side::Right)->side, Side::Right);
  fill(l, 2);
  // Position 2 is the end of a two-element list. There is again no id, the position is kept in
  // `origin_pos`, and the side becomes Right although Left was asked for.
  c = l.get_cursor(2, Side::Left);
  EXPECT_FALSE(c->id);
  EXPECT_EQ(c->origin_pos, 2u);
  EXPECT_EQ(c->side, Side::Right);
  // On an existing element the cursor is tied to the element's id and keeps the requested side.
  c = l.get_cursor(1, Side::Left);
  EXPECT_EQ(c->id, l.get_id_at(1));
  EXPECT_EQ(c->side, Side::Left);
}

TEST(KelpListTest, ListOfMapsReadThroughTheList) {
  KelpDocImpl doc = new_doc(5);
  KelpList l(doc.get_list("rows"));
  for (int64_t i = 0; i < 3; ++i) {
    KelpMap row = KelpMap::create();
    ASSERT_TRUE(row.insert("n", i64(i)).ok());
    // The returned child is the attached container. `row` is the detached map it was made from, so
    // ids are read from the child.
    Result<KelpContainer> child = l.insert_container(static_cast<uint64_t>(i), row.to_container());
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(child->kind(), KelpContainer::Kind::Map);
    // The child's id is the insert op's: this peer, the op's counter.
    EXPECT_EQ(child->id().peer(), 5u);
    EXPECT_EQ(l.get(static_cast<uint64_t>(i))->container().id(), child->id());
    EXPECT_EQ(*l.get_id_at(static_cast<uint64_t>(i)), (ID{5, child->id().counter()}));
  }
  std::optional<KelpValueOrContainer> second = l.get(1);
  ASSERT_TRUE(second && second->is_container());
  std::optional<KelpMap> m = KelpMap::try_from_container(second->container());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get("n")->value(), i64(1));
  // The handle reached through the list refers to the child itself, so this write must show in the
  // list's deep value below.
  ASSERT_TRUE(m->insert("extra", text("x")).ok());
  KelpValue deep = l.get_deep_value().value();
  ASSERT_TRUE(deep.is_list());
  ASSERT_EQ(deep.as_list().size(), 3u);
  EXPECT_EQ(deep.as_list()[1], KelpValue::from_map(KelpValueMap{{"n", i64(1)}, {"extra", text("x")}}));
  // A plain value is not a child.
  ASSERT_TRUE(l.push(i64(9)).ok());
  // The list holds three maps and one number. Index 3 exists but is no container, which is an
  // argument error, while index 4 is the length and so out of bound.
  Result<Handler> h = l.handler().get_child_handler(3);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind(), KelpError::Kind::ArgErr);
  EXPECT_EQ(l.handler().get_child_handler(4).error().kind(), KelpError::Kind::OutOfBound);

  // Deleting the child deletes it.
  KelpContainer first = l.get(0)->container();
  ASSERT_TRUE(l.delete_(0, 1).ok());
  EXPECT_TRUE(first.is_deleted());
}

TEST(KelpListTest, DetachedNestingIsCopiedOnAttach) {
  KelpDocImpl doc = new_doc(2);
  KelpList outer = KelpList::create();
  KelpList inner = KelpList::create();
  ASSERT_TRUE(inner.push(i64(1)).ok());
  ASSERT_TRUE(outer.push(text("a")).ok());
  ASSERT_TRUE(outer.insert_container(1, inner.to_container()).ok());
  // A list cannot hold itself.
  EXPECT_FALSE(outer.insert_container(0, outer.to_container()).ok());
  // The cycle here is indirect: `outer` already holds `inner`, so the check has to look beyond the
  // list's direct children.
  EXPECT_FALSE(inner.insert_container(0, outer.to_container()).ok());

  KelpMap root(doc.get_map("root"));
  Result<Handler> attached = root.handler().insert_container("l", outer.to_container().to_handler());
  ASSERT_TRUE(attached.ok());
  // The refused inserts left no trace: the attached list is "a" followed by the inner list [1].
  EXPECT_EQ(doc.get_deep_value(),
            KelpValue::from_map(KelpValueMap{
                {"root", KelpValue::from_map(KelpValueMap{{"l", KelpValue::from_list({text("a"), list_of({1})})}})}}));
  // After attaching, the detached handle can lead to its counterpart in the document.
  EXPECT_TRUE(outer.get_attached().has_value());
}

// Two peers edit one list concurrently and exchange updates; then a snapshot
// of the merged list loads into a third document.
TEST(KelpListTest, ConcurrentEditsMergeAndSnapshotsRoundTrip) {
  KelpDocImpl a = new_doc(1), b = new_doc(2);
  KelpList la(a.get_list("l")), lb(b.get_list("l"));
  fill(la, 4);
  a.commit();
  ASSERT_TRUE(b.import(*a.export_(ExportMode::snapshot())).ok());
  EXPECT_EQ(lb.get_value(), list_of({0, 1, 2, 3}));

  // Both sides start from [0, 1, 2, 3]. Peer 1 ends with [1, 100, 2, 3]. Peer 2 ends with [0, 1,
  // 200, 3], since its insert moves the 2 to index 3 before the delete. The merge keeps both
  // inserts and both deletes, so four elements remain: 1, 100, 200 and 3.
  ASSERT_TRUE(la.insert(2, i64(100)).ok());
  ASSERT_TRUE(la.delete_(0, 1).ok());
  ASSERT_TRUE(lb.insert(2, i64(200)).ok());
  ASSERT_TRUE(lb.delete_(3, 1).ok());
  a.commit();
  b.commit();
  // Both versions are read before either import, so each export is cut to what its receiver lacked
  // when the two had diverged.
  VersionVector va = a.oplog_vv(), vb = b.oplog_vv();
  ASSERT_TRUE(a.import(*b.export_(ExportMode::updates(va))).ok());
  ASSERT_TRUE(b.import(*a.export_(ExportMode::updates(vb))).ok());
  EXPECT_EQ(la.get_value(), lb.get_value());
  EXPECT_EQ(la.len(), 4u);
  std::vector<KelpValue> merged = la.to_vec();
  // Only the presence of the two values is checked. Their order is settled by the merge, and the
  // comparison above just demands that both documents agree on it.
  EXPECT_NE(std::find(merged.begin(), merged.end(), i64(100)), merged.end());
  EXPECT_NE(std::find(merged.begin(), merged.end(), i64(200)), merged.end());

  KelpDocImpl c = new_doc(3);
  ASSERT_TRUE(c.import(*a.export_(ExportMode::snapshot())).ok());
  EXPECT_EQ(c.get_deep_value(), a.get_deep_value());
  KelpList lc(c.get_list("l"));
  // Equal values would not be enough: later edits refer to elements by id, so the snapshot must
  // carry the same ids over.
  for (uint64_t i = 0; i < lc.len(); ++i) EXPECT_EQ(lc.get_id_at(i), la.get_id_at(i));
  // The loaded state keeps merging.
  ASSERT_TRUE(lc.push(i64(7)).ok());
  c.commit();
  ASSERT_TRUE(a.import(*c.export_(ExportMode::updates(a.oplog_vv()))).ok());
  EXPECT_EQ(la.get_value(), lc.get_value());
}

TEST(KelpListTest, CheckoutShowsEarlierVersions) {
  KelpDocImpl doc = new_doc(1);
  KelpList l(doc.get_list("l"));
  std::vector<std::pair<Frontiers, KelpValue>> versions;
  for (int64_t i = 0; i < 5; ++i) {
    // Even values go to the front and odd ones to the end. The list goes [0], [0, 1], [2, 0, 1],
    // then [2, 0, 1, 3] loses index 1 and becomes [2, 1, 3], and the last step gives [4, 2, 1, 3].
    ASSERT_TRUE(l.insert(static_cast<uint64_t>(i % 2 == 0 ? 0 : l.len()), i64(i)).ok());
    if (i == 3) {
      ASSERT_TRUE(l.delete_(1, 1).ok());
    }
    doc.commit();
    versions.emplace_back(doc.oplog_frontiers(), l.get_value());
  }
  // The document stands at the newest version, so the first checkout goes back over all the later
  // changes and the following ones move forward a step at a time.
  for (const auto& [f, want] : versions) {
    ASSERT_TRUE(doc.checkout(f).ok());
    EXPECT_EQ(l.get_value(), want) << f.debug_string();
  }
}

// Content the list calculator's tracker never saw is read back from the
// op log: after moving back and forth, and below a shallow root, where the
// values come from the root's stored state.
TEST(KelpListTest, CheckoutsReadBackUnseenContent) {
  KelpDocImpl doc = new_doc(1);
  KelpList l(doc.get_list("l"));
  fill(l, 6);
  doc.commit();
  Frontiers early = doc.oplog_frontiers();
  KelpValue early_value = l.get_value();
  KelpMap row = KelpMap::create();
  ASSERT_TRUE(row.insert("k", i64(1)).ok());
  // From [0, 1, 2, 3, 4, 5] the three edits lead to [2, map, 3, 4, 5, 50], which mixes old
  // elements, a child container and new content.
  ASSERT_TRUE(l.insert_container(3, row.to_container()).ok());
  ASSERT_TRUE(l.delete_(0, 2).ok());
  ASSERT_TRUE(l.push(i64(50)).ok());
  doc.commit();
  Frontiers late = doc.oplog_frontiers();
  // The deep value is kept for this version so that the child map's contents are compared too.
  KelpValue late_deep = l.get_deep_value().value();

  // The second round repeats both moves after each version has already been visited once.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(doc.checkout(early).ok());
    EXPECT_EQ(l.get_value(), early_value);
    ASSERT_TRUE(doc.checkout(late).ok());
    EXPECT_EQ(l.get_deep_value().value(), late_deep);
  }

  // The loop ends in a checkout, so the document is returned to its latest version before it is
  // exported.
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  KelpDocImpl shallow = new_doc(2);
  ASSERT_TRUE(shallow.import(*doc.export_(ExportMode::shallow_snapshot(early))).ok());
  ASSERT_TRUE(shallow.is_shallow());
  KelpList sl(shallow.get_list("l"));
  EXPECT_EQ(sl.get_deep_value().value(), late_deep);
  // This is the shallow root itself, the oldest version that the trimmed copy is asked to show.
  ASSERT_TRUE(shallow.checkout(early).ok());
  EXPECT_EQ(sl.get_value(), early_value);
  ASSERT_TRUE(shallow.checkout(late).ok());
  EXPECT_EQ(sl.get_deep_value().value(), late_deep);
}

// What a subscriber knows of root list "l" from its events alone.
class ListMirror {
 public:
  // Build a mirror before the first edit: it starts empty and events describe changes, not the
  // existing contents. The callback captures `this`, so the mirror must not be moved or copied
  // while it is subscribed.
  explicit ListMirror(KelpDocImpl& doc) {
    sub_ =
        doc.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([this](const ObserverEvent& e) {
          for (const TargetDiff* d : e.diffs) {
            // The subscription covers the whole document, so diffs of other containers are passed
            // over.
            if (d->id != ContainerID::new_root(InternalString("l"), ContainerType::List)) continue;
            const auto* l = std::get_if<ListEventDiff>(&d->diff);
            ASSERT_NE(l, nullptr);
            apply(l->delta);
          }
        }));
  }
  KelpValue value() const { return KelpValue::from_list(std::vector<KelpValue>(values_)); }

 private:
  // Applies the delta in place. `at` is a position in the list as rewritten so far, so retained
  // and inserted elements advance it while deleted ones do not. For example, [0, 1, 2] with retain
  // 1, then a replace that deletes 1 and inserts 9, erases the 1 at index 1, puts 9 there and
  // leaves `at` at 2, giving [0, 9, 2]. Elements after the last item stay untouched.
  void apply(const ListDeltaRope& delta) {
    size_t at = 0;
    for (const auto& item : delta.items()) {
      if (const auto* r = item.as_retain()) {
        at += r->len;
        continue;
      }
      const auto* rep = item.as_replace();
      // Checked before the erase, since iterators past the end would be undefined behaviour.
      ASSERT_LE(at + rep->delete_, values_.size());
      values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(at),
                    values_.begin() + static_cast<std::ptrdiff_t>(at + rep->delete_));
      for (size_t i = 0; i < rep->value.size(); ++i) {
        values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(at++), rep->value[i]);
      }
    }
  }
  std::vector<KelpValue> values_;
  // Declared after the values so that it is destroyed first, before the vector its callback writes
  // to.
  Subscription sub_;
};

// Local commits, imports and checkouts all describe the list's change.
TEST(KelpListTest, EventsDescribeEveryChange) {
  KelpDocImpl a = new_doc(1), b = new_doc(2);
  ListMirror ma(a), mb(b);
  KelpList la(a.get_list("l")), lb(b.get_list("l"));
  // The push, delete and insert are committed together and leave [0, 40, 3, 4], so the mirror has
  // to reach that from the combined change.
  fill(la, 5);
  ASSERT_TRUE(la.delete_(1, 2).ok());
  ASSERT_TRUE(la.insert(1, i64(40)).ok());
  a.commit();
  EXPECT_EQ(ma.value(), la.get_value());
  Frontiers first = a.oplog_frontiers();
  ASSERT_TRUE(b.import(*a.export_(ExportMode::updates(VersionVector()))).ok());
  EXPECT_EQ(mb.value(), lb.get_value());

  // Peer 2 goes to [7, 0, 40, 3] while peer 1 appends to get [0, 40, 3, 4, 8]. Both then reach [7,
  // 0, 40, 3, 8], and each mirror learns the other side's part from an import event.
  ASSERT_TRUE(lb.insert(0, i64(7)).ok());
  ASSERT_TRUE(lb.pop().ok());
  b.commit();
  ASSERT_TRUE(la.push(i64(8)).ok());
  a.commit();
  ASSERT_TRUE(a.import(*b.export_(ExportMode::updates(a.oplog_vv()))).ok());
  ASSERT_TRUE(b.import(*a.export_(ExportMode::updates(b.oplog_vv()))).ok());
  EXPECT_EQ(la.get_value(), lb.get_value());
  EXPECT_EQ(ma.value(), la.get_value());
  EXPECT_EQ(mb.value(), lb.get_value());

  // Moving back must be reported as a change as well, one that undoes the later edits in the
  // mirror.
  ASSERT_TRUE(a.checkout(first).ok());
  EXPECT_EQ(ma.value(), la.get_value());
  ASSERT_TRUE(a.checkout_to_latest().ok());
  EXPECT_EQ(ma.value(), la.get_value());
}

TEST(KelpListTest, RootDeletionEmptiesTheList) {
  KelpDocImpl doc = new_doc(1);
  KelpList l(doc.get_list("l"));
  fill(l, 3);
  // The handle taken before the deletion stays usable and reads as an empty list.
  doc.delete_root_container(l.id());
  doc.commit();
  EXPECT_TRUE(l.is_empty());
}

// A root list and a root map of one name: the document's value under that
// name is the map, however the roots are ordered, and each root keeps its
// own content.
TEST(KelpListTest, RootMapKeepsItsNameBesideARootList) {
  // Each order of first writes is tried, because the outcome must not depend on which root came
  // first.
  for (bool list_first : {false, true}) {
    KelpDocImpl doc = new_doc(1);
    KelpMap map(doc.get_map("tasks"));
    KelpList list(doc.get_list("tasks"));
    if (list_first) {
      ASSERT_TRUE(list.push(i64(1)).ok());
    }
    ASSERT_TRUE(map.insert("a", i64(2)).ok());
    if (!list_first) {
      ASSERT_TRUE(list.push(i64(1)).ok());
    }
    doc.commit();
    // The copy repeats the checks on state loaded from a snapshot, where the roots are not created
    // by these edits.
    KelpDocImpl copy = new_doc(2);
    ASSERT_TRUE(copy.import(*doc.export_(ExportMode::snapshot())).ok());
    for (KelpDocImpl* d : {&doc, &copy}) {
      KelpValue deep = d->get_deep_value();
      ASSERT_TRUE(deep.is_map());
      EXPECT_EQ(deep.as_map().at("tasks"), KelpValue::from_map(KelpValueMap{{"a", i64(2)}})) << list_first;
      // The list is absent from the document's deep value but is still reached in full through its
      // own handle.
      EXPECT_EQ(KelpList(d->get_list("tasks")).get_value(), list_of({1})) << list_first;
      EXPECT_EQ(KelpMap(d->get_map("tasks")).get("a")->value(), i64(2)) << list_first;
    }
  }
}

}  // namespace
}  // namespace kelp
