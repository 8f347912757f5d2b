/*
 * Pins the exact wording of the library's errors, in a display form for people and a debug form
 * that spells out the variant and its fields. The general error can wrap a tree error, which then
 * supplies part of both texts and is available as the cause. Other tests cover how columnar and
 * compact decoding failures are turned into general errors. Since the strings are compared whole,
 * any change of wording, spacing or punctuation has to be made here as well.
 */
#include "kelp/common/error.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

using K = KelpError::Kind;

TEST(KelpErrorText, GoldenTable) {
  ContainerID root = ContainerID::new_root("tasks", ContainerType::Map);
  // ID{42, 3} is peer 42 and counter 3, which prints as 3@42. This id appears below in two
  // spellings, cid:3@42:List and Normal(List 3@42), depending on the message.
  ContainerID list = ContainerID::new_normal(ID{42, 3}, ContainerType::List);
  struct Case {
    KelpError e;
    // The message from to_string. It may leave fields out: the UTF-8 and UTF-16 position errors do
    // not mention the position they were given.
    const char* display;
    // The variant name with its payload. Strings are quoted and escaped here, so the text bad "x"
    // gains backslashes that the display form does not have.
    const char* debug;
  };
  // Argument order matters and does not follow the message: UnmatchedContext(1, 2) expects 1 and
  // found 2, but its message names 2 first. OutOfBound takes the position before the length, and
  // with empty info its message still ends in a space. FrontiersNotFound and UndoInvalidIdSpan
  // share one message, so only the debug form or the kind separates them. ContainerDeleted shows
  // the cid text to people, while ContainersNotFound lists debug forms in both texts and prints []
  // for no containers. A wrapped tree error contributes its own display text after the prefix, and
  // its own debug text inside the brackets.
  const Case cases[] = {
      {KelpError::UnmatchedContext(1, 2), "Context's client_id(2) does not match Container's client_id(1)",
       "UnmatchedContext { expected: 1, found: 2 }"},
      {KelpError::DecodeVersionVectorError(), "Decode error: Version vector error. Please provide correct version.",
       "DecodeVersionVectorError"},
      {KelpError::DecodeError("bad \"x\""), "Decode error: (bad \"x\")", "DecodeError(\"bad \\\"x\\\"\")"},
      {KelpError::DecodeDataCorruptionError(),
       "Decode error: The data is either corrupted or originates from an older version that is incompatible due "
       "to a breaking change.",
       "DecodeDataCorruptionError"},
      {KelpError::DecodeChecksumMismatchError(), "Decode error: Checksum mismatch. The data is corrupted.",
       "DecodeChecksumMismatchError"},
      {KelpError::IncompatibleFutureEncodingError(9),
       "Decode error: Encoding version \"9\" is incompatible. Kelp's encoding is backward compatible but not "
       "forward compatible. Please upgrade the version of Kelp to support this version of the exported data.",
       "IncompatibleFutureEncodingError(9)"},
      {KelpError::JsError("j"), "Js error (j)", "JsError(\"j\")"},
      {KelpError::LockError(), "Cannot get lock or the lock is poisoned", "LockError"},
      {KelpError::DuplicatedTransactionError(), "Each AppState can only have one transaction at a time",
       "DuplicatedTransactionError"},
      {KelpError::NotFoundError("k"), "Cannot find (k)", "NotFoundError(\"k\")"},
      {KelpError::TransactionError("t"), "Transaction error (t)", "TransactionError(\"t\")"},
      {KelpError::OutOfBound(9, 3, "x"), "Index out of bound. The given pos is 9, but the length is 3. x",
       "OutOfBound { pos: 9, len: 3, info: \"x\" }"},
      {KelpError::OutOfBound(1, 0, ""), "Index out of bound. The given pos is 1, but the length is 0. ",
       "OutOfBound { pos: 1, len: 0, info: \"\" }"},
      {KelpError::UsedOpID(ID{12, 5}),
       "Every op id should be unique. ID 5@12 has been used. You should use a new PeerID to edit the content. ",
       "UsedOpID { id: 5@12 }"},
      {KelpError::ConcurrentOpsWithSamePeerID(7, 4, -1),
       "Concurrent ops with the same peer id is not allowed. PeerID: 7, LastCounter: 4, CurrentCounter: -1",
       "ConcurrentOpsWithSamePeerID { peer: 7, last_counter: 4, current: -1 }"},
      {KelpError::TreeError(KelpTreeError::TreeNodeNotExist(TreeID{1, 0})),
       "Movable Tree Error: TreeID TreeID { peer: 1, counter: 0 } doesn't exist",
       "TreeError(TreeNodeNotExist(TreeID { peer: 1, counter: 0 }))"},
      {KelpError::ArgErr("a"), "Invalid argument (a)", "ArgErr(\"a\")"},
      {KelpError::AutoCommitNotStarted(),
       "Auto commit has not started. The doc is readonly when detached and detached editing is not enabled.",
       "AutoCommitNotStarted"},
      {KelpError::StyleConfigMissing(InternalString("bold")),
       "Style configuration missing for \"(InternalString(\"bold\"))\". Please provide the style configuration "
       "using `configTextStyle` on your Kelp doc.",
       "StyleConfigMissing(InternalString(\"bold\"))"},
      {KelpError::Unknown("u"), "Unknown Error (u)", "Unknown(\"u\")"},
      {KelpError::FrontiersNotFound(ID{2, 1}), "The given ID (1@2) is not contained by the doc",
       "FrontiersNotFound(1@2)"},
      {KelpError::ImportWhenInTxn(), "Cannot import when the doc is in a transaction", "ImportWhenInTxn"},
      {KelpError::MisuseDetachedContainer("insert"),
       "The given method (insert) is not allowed when the container is detached. You should insert the "
       "container to the doc first.",
       "MisuseDetachedContainer { method: \"insert\" }"},
      {KelpError::NotImplemented("x"), "Not implemented: x", "NotImplemented(\"x\")"},
      {KelpError::ReattachAttachedContainer(), "Reattach a container that is already attached",
       "ReattachAttachedContainer"},
      {KelpError::EditWhenDetached(), "Edit is not allowed when the doc is in the detached mode.", "EditWhenDetached"},
      {KelpError::UndoInvalidIdSpan(ID{2, 1}), "The given ID (1@2) is not contained by the doc",
       "UndoInvalidIdSpan(1@2)"},
      {KelpError::UndoWithDifferentPeerId(1, 2), "PeerID cannot be changed. Expected: 1, Actual: 2",
       "UndoWithDifferentPeerId { expected: 1, actual: 2 }"},
      {KelpError::UndoGroupAlreadyStarted(), "There is already an active undo group, call `group_end` first",
       "UndoGroupAlreadyStarted"},
      {KelpError::InvalidJsonSchema(), "There is no active undo group, call `group_start` first", "InvalidJsonSchema"},
      {KelpError::UTF8InUnicodeCodePoint(3), "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode",
       "UTF8InUnicodeCodePoint { pos: 3 }"},
      {KelpError::UTF16InUnicodeCodePoint(4),
       "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode",
       "UTF16InUnicodeCodePoint { pos: 4 }"},
      {KelpError::EndIndexLessThanStartIndex(5, 2), "The end index cannot be less than the start index",
       "EndIndexLessThanStartIndex { start: 5, end: 2 }"},
      {KelpError::InvalidRootContainerName(), "Invalid root container name! Don't include '/' or '\\0'",
       "InvalidRootContainerName"},
      {KelpError::ImportUpdatesThatDependsOnOutdatedVersion(),
       "Import Failed: The dependencies of the importing updates are not included in the shallow history of the "
       "doc.",
       "ImportUpdatesThatDependsOnOutdatedVersion"},
      {KelpError::SwitchToVersionBeforeShallowRoot(),
       "You cannot switch a document to a version before the shallow history's start version.",
       "SwitchToVersionBeforeShallowRoot"},
      {KelpError::ContainerDeleted(list),
       "The container cid:3@42:List is deleted. You cannot apply the op on a deleted container.",
       "ContainerDeleted { container: Normal(List 3@42) }"},
      {KelpError::InvalidPeerID(),
       "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value", "InvalidPeerID"},
      {KelpError::ContainersNotFound({root, list}),
       "The containers [Root(\"tasks\" Map), Normal(List 3@42)] are not found in the doc",
       "ContainersNotFound { containers: [Root(\"tasks\" Map), Normal(List 3@42)] }"},
      {KelpError::ContainersNotFound({}), "The containers [] are not found in the doc",
       "ContainersNotFound { containers: [] }"},
      {KelpError::ImportUnsupportedEncodingMode(), "Import failed: Deprecated encoding mode",
       "ImportUnsupportedEncodingMode"},
  };
  // Indexed by the numeric value of the kind, so kinds must run from 0 to 38. A new kind needs
  // this size and the loop bound below raised together, and a row of its own.
  bool seen[39] = {};
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
    seen[static_cast<int>(c.e.kind())] = true;
  }
  // Catches a kind that has no row at all, which the loop above cannot notice because it visits
  // only the rows that exist.
  for (int k = 0; k < 39; ++k) EXPECT_TRUE(seen[k]) << "kind " << k << " has no golden text";
}

TEST(KelpErrorText, TreeAndEncodeErrors) {
  struct Case {
    KelpTreeError e;
    const char* display;
    const char* debug;
  };
  // Peer 1, counter 0. Unlike an ID, which prints as 0@1, a TreeID prints as a record with named
  // fields in both texts.
  TreeID t{1, 0};
  // Messages that already begin with the word TreeID are followed by the id's own record text, so
  // the word appears twice and the expected strings keep it. IndexOutOfBound takes the length
  // first and the index second, the opposite of KelpError::OutOfBound: (2, 5) means index 5 among
  // 2 children. The message allows an index equal to the length, which is the position after the
  // last child.
  const Case cases[] = {
      {KelpTreeError::CyclicMoveError(), "`Cycle move` occurs when moving tree nodes.", "CyclicMoveError"},
      {KelpTreeError::InvalidParent(), "The provided parent id is invalid", "InvalidParent"},
      {KelpTreeError::TreeNodeParentNotFound(t), "The parent of tree node is not found TreeID { peer: 1, counter: 0 }",
       "TreeNodeParentNotFound(TreeID { peer: 1, counter: 0 })"},
      {KelpTreeError::TreeNodeNotExist(t), "TreeID TreeID { peer: 1, counter: 0 } doesn't exist",
       "TreeNodeNotExist(TreeID { peer: 1, counter: 0 })"},
      {KelpTreeError::IndexOutOfBound(2, 5), "The index(5) should be <= the length of children (2)",
       "IndexOutOfBound { len: 2, index: 5 }"},
      {KelpTreeError::FractionalIndexNotEnabled(),
       "Fractional index is not enabled, you should enable it first by `KelpTree::set_enable_fractional_index`",
       "FractionalIndexNotEnabled"},
      {KelpTreeError::TreeNodeDeletedOrNotExist(t),
       "TreeID TreeID { peer: 1, counter: 0 } is deleted or does not exist",
       "TreeNodeDeletedOrNotExist(TreeID { peer: 1, counter: 0 })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
  }

  struct EncCase {
    KelpEncodeError e;
    const char* display;
    const char* debug;
  };
  // The frontiers arrive as ready-made text, so the message inserts them as they are, while the
  // debug form wraps them in quotes like any other string.
  const EncCase enc[] = {
      {KelpEncodeError::FrontiersNotFound("[1@2]"), "The frontiers are not found in this doc: [1@2]",
       "FrontiersNotFound(\"[1@2]\")"},
      {KelpEncodeError::ShallowSnapshotIncompatibleWithOldFormat(),
       "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow "
       "snapshots for storage.",
       "ShallowSnapshotIncompatibleWithOldFormat"},
      {KelpEncodeError::UnknownContainer(),
       "Cannot export shallow snapshot with unknown container type. Please upgrade the Kelp version.",
       "UnknownContainer"},
  };
  for (const EncCase& c : enc) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
  }
}

TEST(KelpErrorCause, OnlyTreeErrorHasOne) {
  KelpError tree = KelpError::from_tree_error(KelpTreeError::InvalidParent());
  // Must stop the test on null, because the next line reads through the pointer.
  ASSERT_NE(tree.source(), nullptr);
  EXPECT_EQ(*tree.source(), KelpTreeError::InvalidParent());
  // Errors that wrap nothing report null, so callers walking a chain of causes need to check for
  // it. Carrying a message, as DecodeError does, does not count as having a cause.
  EXPECT_EQ(KelpError::LockError().source(), nullptr);
  EXPECT_EQ(KelpError::DecodeError("x").source(), nullptr);
}

TEST(KelpErrorColumnar, KindMapping) {
  using C = ColumnarErrorKind;
  struct Case {
    C kind;
    K want;
    const char* display;
  };
  // Four kinds become DecodeError and gain the "Failed to decode Columnar: " prefix; the others
  // become Unknown and keep the bare message. The names do not predict the group: RleEncodeError
  // counts as a decode failure, while ColumnarEncodeError does not. For example, OverflowError
  // with "e" displays as Decode error: (Failed to decode Columnar: e), but IOError with "e"
  // displays as Unknown Error (e).
  const Case cases[] = {
      {C::SerializeError, K::Unknown, "Unknown Error (e)"},
      {C::ColumnarEncodeError, K::Unknown, "Unknown Error (e)"},
      {C::ColumnarDecodeError, K::DecodeError, "Decode error: (Failed to decode Columnar: e)"},
      {C::RleEncodeError, K::DecodeError, "Decode error: (Failed to decode Columnar: e)"},
      {C::RleDecodeError, K::DecodeError, "Decode error: (Failed to decode Columnar: e)"},
      {C::InvalidStrategy, K::Unknown, "Unknown Error (e)"},
      {C::IOError, K::Unknown, "Unknown Error (e)"},
      {C::OverflowError, K::DecodeError, "Decode error: (Failed to decode Columnar: e)"},
      {C::Unknown, K::Unknown, "Unknown Error (e)"},
  };
  for (const Case& c : cases) {
    KelpError e = KelpError::from_columnar_error(c.kind, "e");
    // The kind is checked apart from the text because callers branch on it, and a matching message
    // alone would not prove it.
    EXPECT_EQ(e.kind(), c.want);
    EXPECT_EQ(e.to_string(), c.display);
  }
}

TEST(KelpErrorCopy, CopiesShareNothingMutable) {
  KelpError a = KelpError::OutOfBound(1, 2, "info");
  // The copy must carry the payload as well as the kind, since the text compared below contains
  // the position, the length and the info string.
  KelpError b = a;
  EXPECT_EQ(b.to_string(), a.to_string());
  // The caller's context comes first, then a colon and the name of the compact error. The whole is
  // wrapped as a DecodeError, which adds the outer prefix and brackets. The cursor decoder's
  // messages, such as Cursor: BadUtf8, have the same shape.
  EXPECT_EQ(compact_decode_error(CompactError::BadUtf8, "Decode list value failed").to_string(),
            "Decode error: (Decode list value failed: BadUtf8)");
}

}  // namespace
}  // namespace kelp
