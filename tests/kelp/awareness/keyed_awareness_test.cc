/*
 * Checks a store that keeps one timestamped entry per key, where the later timestamp wins a remote
 * merge and a deletion stays behind as a mark until it expires. The fixture runs the store on a
 * clock moved by hand and records its events and its outgoing local updates separately. Tests
 * write locally or apply built messages, then compare the bytes, the visible values and what
 * subscribers were told. Much of the detail lies in the difference between an entry that is
 * absent, deleted, or expired but not yet dropped.
 */
#include "kelp/awareness/keyed_awareness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kelp/awareness/awareness_records.h"

namespace kelp {
namespace {

using Bytes = std::vector<uint8_t>;
using Keys = std::vector<std::string>;

KelpValue number(int64_t v) { return KelpValue::from_i64(v); }

// Writes the record count and then the records in the given order. An empty state in a record
// stands for a deletion and still carries its timestamp.
Bytes keyed_message(std::vector<EncodedState> records) {
  Bytes out;
  write_uleb128(out, records.size());
  for (const EncodedState& r : records) write_ephemeral_entry(out, r);
  return out;
}

// What one event said, its lists copied out.
struct Seen {
  Keys added, updated, removed;
  KeyedAwarenessCause by;
};

// A store whose clock reads *now, with every event and local update it
// emits kept.
struct KeyedStore {
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1000);
  KeyedAwareness store;
  std::vector<Seen> events;
  std::vector<Bytes> local_updates;
  // Declared after the store and the two lists, so the subscriptions are destroyed before the
  // things their callbacks write to.
  Subscription event_sub, update_sub;

  explicit KeyedStore(int64_t timeout = 30) : store(timeout, [t = now] { return *t; }) {
    // The callback holds this, so the fixture must stay where it was constructed. Returning true
    // keeps the subscription alive; false would end it after one event.
    event_sub = store.subscribe([this](const KeyedAwarenessEvent& e) {
      events.push_back(Seen{*e.added, *e.updated, *e.removed, e.by});
      return true;
    });
    update_sub = store.subscribe_local_updates([this](const Bytes& b) {
      local_updates.push_back(b);
      return true;
    });
  }
};

TEST(KeyedAwarenessTest, EncodesItsRecordsByteForByte) {
  KeyedStore f;
  f.store.set("a", number(1));
  // count 1; key "a"; present 1, I64 tag 3, zigzag(1) = 2; zigzag(1000) = 2000.
  const Bytes a{0x01, 0x01, 'a', 0x01, 0x03, 0x02, 0xd0, 0x0f};
  EXPECT_EQ(f.store.encode_key("a"), a);
  EXPECT_EQ(f.local_updates, std::vector<Bytes>{a});
  f.store.delete_("a");
  // A deletion is sent as a mark: present flag 0, no value, then the timestamp 1000. Without it
  // other stores could not learn that the key was removed.
  EXPECT_EQ(f.store.encode_key("a"), (Bytes{0x01, 0x01, 'a', 0x00, 0xd0, 0x0f}));
  EXPECT_EQ(f.store.encode_key("b"), Bytes{0x00});
  EXPECT_EQ(f.store.encode_all(), (Bytes{0x01, 0x01, 'a', 0x00, 0xd0, 0x0f}));
}

// A store sends the same records often; every kind of write must show in the
// next encoding, not the bytes the last one wrote.
TEST(KeyedAwarenessTest, EachWriteShowsInTheNextEncoding) {
  KeyedStore f;
  f.store.set("a", number(1));
  EXPECT_EQ(f.store.encode_all(), keyed_message({{"a", number(1), 1000}}));
  *f.now = 1001;
  f.store.set("a", number(2));
  EXPECT_EQ(f.store.encode_all(), keyed_message({{"a", number(2), 1001}}));
  ASSERT_TRUE(f.store.apply_remote(keyed_message({{"a", number(3), 1002}})).ok());
  EXPECT_EQ(f.store.encode_key("a"), keyed_message({{"a", number(3), 1002}}));
  // The stored entry is stamped 1002 but the clock reads 1001. A local write replaces it all the
  // same and takes the clock's time, unlike a remote record, which must be later to win.
  f.store.delete_("a");
  EXPECT_EQ(f.store.encode_all(), keyed_message({{"a", std::nullopt, 1001}}));
}

TEST(KeyedAwarenessTest, LocalWritesReportWhatTheyChanged) {
  struct Case {
    const char* name;
    std::vector<std::optional<KelpValue>> writes;  // to key "k", in order
    // The three lists run in parallel with one entry per expected event, so their length is also
    // the number of events. An entry with no keys means that event did not report that kind of
    // change.
    std::vector<Keys> added, updated, removed;     // per event
  };
  const Case cases[] = {
      {"a first value is added", {number(1)}, {{"k"}}, {{}}, {{}}},
      {"a second value updates", {number(1), number(2)}, {{"k"}, {}}, {{}, {"k"}}, {{}, {}}},
      {"a deletion removes", {number(1), std::nullopt}, {{"k"}, {}}, {{}, {}}, {{}, {"k"}}},
      {"a value over a mark updates", {std::nullopt, number(1)}, {{}}, {{"k"}}, {{}}},
      {"deleting a key that never was tells nobody", {std::nullopt}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    KeyedStore f;
    // An empty optional passed to set acts as a deletion, which lets one loop run both kinds of
    // write.
    for (const auto& w : c.writes) f.store.set("k", w);
    ASSERT_EQ(f.events.size(), c.added.size()) << c.name;
    for (size_t i = 0; i < f.events.size(); ++i) {
      EXPECT_EQ(f.events[i].added, c.added[i]) << c.name;
      EXPECT_EQ(f.events[i].updated, c.updated[i]) << c.name;
      EXPECT_EQ(f.events[i].removed, c.removed[i]) << c.name;
      EXPECT_EQ(f.events[i].by, KeyedAwarenessCause::Local) << c.name;
    }
    // Local updates follow the writes, not the events. Deleting a key that was never set raises no
    // event but still sends one update, so other stores receive the mark.
    EXPECT_EQ(f.local_updates.size(), c.writes.size()) << c.name;
  }
  // The mark of a key that never was is still stored and sent.
  KeyedStore f;
  f.store.delete_("gone");
  EXPECT_EQ(f.store.encode_all(), (Bytes{0x01, 0x04, 'g', 'o', 'n', 'e', 0x00, 0xd0, 0x0f}));
  EXPECT_FALSE(f.store.get("gone").has_value());
  EXPECT_TRUE(f.store.keys().empty());
}

TEST(KeyedAwarenessTest, ApplyRemoteKeepsTheLatestWrite) {
  struct Case {
    const char* name;
    std::optional<int64_t> stored_at;  // "k" set locally at this time first
    EncodedState record;
    std::optional<int64_t> want;  // k's value afterwards
    Keys added, updated, removed;
  };
  const Case cases[] = {
      {"a new key is added", std::nullopt, {"k", number(2), 990}, 2, {"k"}, {}, {}},
      {"a later write replaces", 980, {"k", number(2), 990}, 2, {}, {"k"}, {}},
      {"an equal timestamp keeps the stored entry", 990, {"k", number(2), 990}, 1, {}, {}, {}},
      {"an earlier write loses", 995, {"k", number(2), 990}, 1, {}, {}, {}},
      {"a later deletion removes", 980, {"k", std::nullopt, 990}, std::nullopt, {}, {}, {"k"}},
      {"a record older than the timeout is ignored", std::nullopt, {"k", number(2), 969}, std::nullopt, {}, {}, {}},
  };
  for (const Case& c : cases) {
    KeyedStore f;
    // The clock is moved to the wanted time for the local write and then back to 1000, since set
    // takes its timestamp from the clock. The stored value is 1 and the record's is 2, so the
    // final value shows which one won.
    if (c.stored_at) {
      *f.now = *c.stored_at;
      f.store.set("k", number(1));
      *f.now = 1000;
    }
    // Setup writes raise an event and a local update of their own, which would spoil the counts
    // checked after the import.
    f.events.clear();
    f.local_updates.clear();
    ASSERT_TRUE(f.store.apply_remote(keyed_message({c.record})).ok()) << c.name;
    EXPECT_EQ(f.store.get("k"), c.want.has_value() ? std::optional<KelpValue>(number(*c.want)) : std::nullopt)
        << c.name;
    ASSERT_EQ(f.events.size(), 1u) << c.name;  // one event, even an empty one
    EXPECT_EQ(f.events[0].added, c.added) << c.name;
    EXPECT_EQ(f.events[0].updated, c.updated) << c.name;
    EXPECT_EQ(f.events[0].removed, c.removed) << c.name;
    EXPECT_EQ(f.events[0].by, KeyedAwarenessCause::Import) << c.name;
    // An import is not passed on as a local update, so a subscriber that sends local updates to
    // others does not echo what it received.
    EXPECT_TRUE(f.local_updates.empty()) << c.name;
  }
}

TEST(KeyedAwarenessTest, NoRemoteTimestampMakesARecordImmortal) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  KeyedStore f(30);
  // The largest timestamp is capped at 1000 plus the allowed skew and stored. The smallest is
  // older than the timeout, so that record is ignored while the message as a whole succeeds.
  ASSERT_TRUE(f.store.apply_remote(keyed_message({{"future", number(1), kMax}, {"past", number(1), kMin}})).ok());
  EXPECT_EQ(f.store.keys(), Keys{"future"});  // the far past has expired
  // The future stamp counts from now plus the allowed skew.
  *f.now = 1000 + kAwarenessMaxSkew + 30;
  f.store.drop_expired();
  EXPECT_EQ(f.store.keys(), Keys{"future"});
  *f.now += 1;
  f.store.drop_expired();
  EXPECT_TRUE(f.store.keys().empty());
}

TEST(KeyedAwarenessTest, ExpiryHidesFromEncodingsUntilDropped) {
  KeyedStore f(30);
  f.store.set("v", number(1));
  f.store.delete_("m");
  *f.now = 1030;
  // The eight bytes are the count, the key length, the key, the present flag, the value's tag and
  // number, and two bytes of timestamp.
  EXPECT_EQ(f.store.encode_key("v").size(), 8u);  // exactly the timeout old: live
  *f.now = 1031;
  // An expired entry that is still stored gives no bytes at all, not even a count. An absent key
  // gives the single count byte 0, as the check after the drop shows.
  EXPECT_TRUE(f.store.encode_key("v").empty());
  EXPECT_EQ(f.store.encode_all(), Bytes{0x00});
  EXPECT_EQ(f.store.get("v"), number(1));  // reads do not check expiry
  EXPECT_EQ(f.store.keys(), Keys{"v"});
  // The deletion mark of m is still stored here but is not counted among the states.
  EXPECT_EQ(f.store.all_states().size(), 1u);
  f.events.clear();
  f.store.drop_expired();  // the mark goes silently
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].removed, Keys{"v"});
  EXPECT_EQ(f.events[0].by, KeyedAwarenessCause::Timeout);
  EXPECT_EQ(f.store.encode_key("m"), Bytes{0x00});  // no entry left
  f.store.drop_expired();                           // nothing expired: still one event, empty
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(f.events[1].added.empty() && f.events[1].updated.empty() && f.events[1].removed.empty());
}

TEST(KeyedAwarenessTest, RefusesBytesThatDoNotDecode) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
  };
  // The present flag may only be 0 or 1, and the byte ff cannot occur in UTF-8. In the last case
  // 80 says another byte of the timestamp follows, but the input ends.
  const Case cases[] = {
      {"zero bytes", {}, "Failed to decode data: UnexpectedEnd"},
      {"an option tag of 2", {0x01, 0x01, 'k', 0x02, 0x00}, "Failed to decode data: BadOptionTag"},
      {"a key that is not UTF-8", {0x01, 0x01, 0xff, 0x00, 0x00}, "Failed to decode data: BadUtf8"},
      {"a timestamp cut short", {0x01, 0x01, 'k', 0x00, 0x80}, "Failed to decode data: UnexpectedEnd"},
  };
  for (const Case& c : cases) {
    KeyedStore f;
    auto got = f.store.apply_remote(c.bytes);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    // A refused message raises no event, whereas a message that decodes but changes nothing still
    // raises an empty one.
    EXPECT_TRUE(f.events.empty()) << c.name;
    EXPECT_TRUE(f.store.all_states().empty()) << c.name;
  }
}

TEST(KeyedAwarenessTest, CallbacksMayCallBackAndHandlesShareTheStore) {
  KeyedStore f;
  // The copy is a second handle to the same store, not a second store, so events and values pass
  // between the two.
  KeyedAwareness other = f.store;
  std::optional<KelpValue> read;
  Subscription sub = other.subscribe([&](const KeyedAwarenessEvent&) {
    // The read happens inside the event and already sees the new value 4. It would hang or see the
    // old value if the event were raised under a lock the read needs, or before the write.
    read = other.get("k");
    return true;
  });
  f.store.set("k", number(4));
  EXPECT_EQ(read, number(4));
  // The store is given its own encoding. The timestamps are equal, so the stored entry stays, and
  // the subscriber above reads from the store again during this import.
  ASSERT_TRUE(other.apply_remote(f.store.encode_all()).ok());
  // A subscriber that answers false is gone after its first event.
  int calls = 0;
  // The comma counts the call and then answers false. Two writes follow, but only the first one
  // reaches this callback.
  Subscription once = f.store.subscribe([&](const KeyedAwarenessEvent&) { return ++calls, false; });
  f.store.set("k", number(5));
  f.store.set("k", number(6));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelp
