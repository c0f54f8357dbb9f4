// SPDX-License-Identifier: MIT
// A change that fails part-way is undone: each block read of a change that splits, joins or
// moves a pair across leaves is failed in turn (and every read from that point on), on a shared
// file with a pool too small to hold the change, so that blocks it changed have been written
// back before the failure. Another process then reads the file back: it is sound and holds
// exactly the pairs of before the change when the change failed, of after it when it succeeded.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "filetest.h"
#include "support/faultio.h"

namespace {

using filetest::key_of;
using filetest::Pairs;
using filetest::with;
using testsupport::FaultIO;
using testsupport::Op;

constexpr int kBlk = 512;

// Every pair of the file, read in a process of its own through a new handle; "damaged: ..."
// when the checker finds anything or a walk fails.
Pairs read_back(const std::string &path, std::string *problems) {
  int status = 0;
  std::string all = testsupport::output_of(
      [&] {
        filetest::fresh_library(6, kBlk);
        cbtree *t = cbopen_shared(path.c_str(), nullptr, 1, 1);
        if (t == nullptr) return std::string("!cannot open");
        bool checked = cbcheck(t, nullptr, nullptr) == 0, ok = true;
        std::string out = filetest::serialise(filetest::walk_pairs(t, &ok));
        cbclose(t);
        return !checked ? std::string("!checker") : !ok ? std::string("!walk") : out;
      },
      &status);
  EXPECT_EQ(status, 0);
  if (!all.empty() && all[0] == '!') {
    *problems = all;
    return {};
  }
  return filetest::parse_pairs(all);
}

class Undo : public filetest::Library {
 protected:
  void SetUp() override {
    bufs_ = 6;  // fewer buffers than a split or join touches: changed blocks are written early
    bufsize_ = kBlk;
    Library::SetUp();
    cbtree *t = cbscreate(path().c_str(), nullptr, kBlk, 1);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 300; i += 2) ASSERT_EQ(cbinsert(t, key_of(i).data(), 24, i, 0), 1);
    // A thinned stretch, whose leaves a further deletion joins.
    for (int i = 30; i < 90; i += 2) {
      if (i % 8 == 6) continue;
      ASSERT_EQ(cbdelete(t, key_of(i).data(), 24, i), 1);
    }
    ASSERT_EQ(cbclose(t), 1);
    std::string problems;
    sound_ = read_back(path(), &problems);
    ASSERT_EQ(problems, "");
    ASSERT_EQ(sound_.size(), 150u - 22u);
    image_ = filetest::read_bytes(path(), 0, 1 << 20);
  }

  // Runs `change` once for every block read it makes, failing that read (and, with `from_on`,
  // every later one) on a fresh copy of the file, and checks what another process reads back.
  void sweep(const std::function<int(cbtree *)> &change, const Pairs &after, bool from_on) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("read " + std::to_string(n) + (from_on ? " and after" : ""));
      ::unlink(path().c_str());
      filetest::write_bytes(path(), 0, image_);
      cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 0);
      ASSERT_NE(t, nullptr);
      int r, reads;
      {
        FaultIO io;
        io.fail(Op::ReadBlk, n, from_on ? -1 : 1);
        r = change(t);
        reads = io.calls(Op::ReadBlk);
        io.heal();
      }
      int err = cberrcode;
      cbclose(t);
      std::string problems;
      Pairs now = read_back(path(), &problems);
      ASSERT_EQ(problems, "");
      if (r == 1) {
        ASSERT_EQ(now, after);
      } else {
        ASSERT_EQ(r, -1);
        ASSERT_NE(err, 0);
        ASSERT_EQ(now, sound_) << "a failed change left the file changed";
      }
      if (reads < n) return;  // the change made fewer reads than n: every one has been failed
    }
  }

  Pairs sound_;
  std::string image_;
};

// A fresh copy of the sound file, open through t (shared or not).
cbtree *fresh_copy(const std::string &path, const std::string &image, int shared) {
  ::unlink(path.c_str());
  filetest::write_bytes(path, 0, image);
  return cbopen_shared(path.c_str(), nullptr, shared, 0);
}

TEST_F(Undo, ASplittingInsertionThatFailsPartWayLeavesTheFileAsItWas) {
  const std::string big = key_of(101, 400);  // fits no half-full leaf: offloads and splits
  for (bool from_on : {false, true})
    sweep([&](cbtree *t) { return cbinsert(t, big.data(), 400, 7, 1); },
          with(sound_, {{big, 7}}, {}), from_on);
}

TEST_F(Undo, AJoiningDeletionThatFailsPartWayLeavesTheFileAsItWas) {
  for (int i : {0, 46, 148}) {
    SCOPED_TRACE("deleting pair " + std::to_string(i));
    const std::string k = key_of(i);
    for (bool from_on : {false, true})
      sweep([&](cbtree *t) { return cbdelete(t, k.data(), 24, i); }, with(sound_, {}, {{k, i}}),
            from_on);
  }
}

TEST_F(Undo, AModificationAcrossLeavesThatFailsPartWayLeavesTheFileAsItWas) {
  const std::string old_key = key_of(0), new_key = key_of(299, 200);
  for (bool from_on : {false, true})
    sweep([&](cbtree *t) { return cbmodify(t, old_key.data(), 24, 0, new_key.data(), 200, 5, 0); },
          with(sound_, {{new_key, 5}}, {{old_key, 0}}), from_on);
}

// An undo scope over several changes (cbchange_begin .. cbchange_end): a failed operation made
// of several changes takes them all back, also when the pool wrote some of their blocks early.

// A splitting insertion and a joining deletion, then the scope ended with `failed`: the result.
int insert_and_delete(cbtree *t, const std::string &big, bool failed) {
  int r = cbinsert(t, big.data(), 400, 7, 1);
  if (r == 1) r = cbdelete(t, key_of(46).data(), 24, 46);
  int err = cberrcode;
  if (cbchange_end(t, failed || r != 1) != 1) return -1;
  cberrcode = err;
  return r;
}

TEST_F(Undo, AScopeTakenBackLeavesAnUnsharedFileAsItWasAtItsBeginning) {
  const std::string big = key_of(101, 400);
  cbtree *t = fresh_copy(path(), image_, 0);
  ASSERT_NE(t, nullptr);
  int32_t item = 0;
  ASSERT_EQ(cbfind(t, key_of(38).data(), 24, &item), 2);  // the cursor stands next to the join
  ASSERT_EQ(cbchange_begin(t), 1);
  EXPECT_EQ(insert_and_delete(t, big, true), 1);
  // The handle reads the tree as it was: its cursor confirms itself again and walks on.
  ASSERT_EQ(cbnext(t, &item), 1);
  EXPECT_EQ(item, 46);
  EXPECT_EQ(cbfind(t, big.data(), 400, &item), 3) << cberrcode;
  ASSERT_EQ(cbclose(t), 1);
  std::string problems;
  EXPECT_EQ(read_back(path(), &problems), sound_);
  EXPECT_EQ(problems, "");
}

TEST_F(Undo, AScopeKeptKeepsItsChangesAndAFailedChangeInsideItUndoesOnlyItself) {
  const std::string big = key_of(101, 400);
  cbtree *t = fresh_copy(path(), image_, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(cbchange_begin(t), 1);
  ASSERT_EQ(cbinsert(t, big.data(), 400, 7, 1), 1);
  ASSERT_EQ(cbflush(t), 1);
  {
    FaultIO io;
    io.fail(Op::ReadBlk, 1, -1);
    purge_blks(t->ctl->bfile);  // the deletion must read its blocks, and cannot
    EXPECT_EQ(cbdelete(t, key_of(46).data(), 24, 46), -1);
  }
  EXPECT_EQ(cbchange_end(t, 0), 1);
  ASSERT_EQ(cbclose(t), 1);
  std::string problems;
  EXPECT_EQ(read_back(path(), &problems), with(sound_, {{big, 7}}, {}));
  EXPECT_EQ(problems, "");
}

// Every block read of the two changes failed in turn (and every later one), on a shared file
// under an explicit write lock: another process reads either both changes or neither.
TEST_F(Undo, TwoChangesUnderOneScopeAreInTheFileBothOrNeither) {
  const std::string big = key_of(101, 400);
  const Pairs both = with(sound_, {{big, 7}}, {{key_of(46), 46}});
  auto scoped = [&](cbtree *t) {
    if (cblock(t, 2) != 1 || cbchange_begin(t) != 1) return -1;
    int r = insert_and_delete(t, big, false);
    int err = cberrcode;
    if (cbunlock(t, 2) != 1) r = -1;
    if (r != 1 && err != 0) cberrcode = err;
    return r;
  };
  for (bool from_on : {false, true}) sweep(scoped, both, from_on);
}

// A cursor placed inside a scope stands on a block as the scope's changes left it. Taking the
// scope back puts the blocks back under it, so the cursor must confirm its place again: a small
// insertion before its pair in the same leaf (one of the thinned stretch, with room for it)
// shifts the pair one entry down again; a splitting one puts it back into a block the undo
// dropped. Trusted blindly, the cursor would skip a pair forward, refuse the step back, or stand
// on a block past the tree's end. Unshared and shared (under the explicit write lock that a
// shared scope needs).
TEST_F(Undo, ACursorPlacedInsideAScopeFindsItsPairAgainOnceTheScopeIsTakenBack) {
  const struct {
    const char *what;
    std::string key;  // inserted inside the scope
    int len;
    int at, next, prev;  // the cursor's pair and its neighbours in the sound file
  } cases[] = {
      {"a pair before the cursor's in its leaf", key_of(41), 24, 46, 54, 38},
      {"a pair that splits the cursor's leaf", key_of(101, 400), 400, 104, 106, 102},
  };
  for (int shared : {0, 1}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (shared ? ", shared" : ", unshared"));
      cbtree *t = fresh_copy(path(), image_, shared);
      ASSERT_NE(t, nullptr);
      if (shared) {
        ASSERT_EQ(cblock(t, 2), 1);
      }
      ASSERT_EQ(cbchange_begin(t), 1);
      ASSERT_EQ(cbinsert(t, c.key.data(), c.len, 7, 1), 1);
      int32_t item = 0;
      ASSERT_EQ(cbfind(t, key_of(c.at).data(), 24, &item), 2);
      ASSERT_EQ(cbchange_end(t, 1), 1);
      EXPECT_EQ(cbnext(t, &item), 1) << "error " << cberrcode;
      EXPECT_EQ(item, c.next);
      EXPECT_EQ(cbprev(t, &item), 1) << "error " << cberrcode;
      EXPECT_EQ(item, c.at);
      EXPECT_EQ(cbprev(t, &item), 1) << "error " << cberrcode;
      EXPECT_EQ(item, c.prev);
      if (shared) {
        EXPECT_EQ(cbunlock(t, 2), 1);
      }
      ASSERT_EQ(cbclose(t), 1);
      std::string problems;
      EXPECT_EQ(read_back(path(), &problems), sound_);
      EXPECT_EQ(problems, "");
    }
  }
}

TEST_F(Undo, AScopeOnASharedFileNeedsAnExplicitWriteLockAndDoesNotNest) {
  cbtree *t = fresh_copy(path(), image_, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cbchange_begin(t), -1);
  EXPECT_EQ(cberrcode, CBE_SCOPE);
  EXPECT_EQ(cbchange_end(t, 1), -1);
  EXPECT_EQ(cberrcode, CBE_SCOPE);
  ASSERT_EQ(cblock(t, 2), 1);
  ASSERT_EQ(cbchange_begin(t), 1);
  EXPECT_EQ(cbchange_begin(t), -1);
  EXPECT_EQ(cberrcode, CBE_SCOPE);
  ASSERT_EQ(cbinsert(t, "new", 3, 1, 1), 1);
  // Dropping what is unwritten closes the scope with it.
  ASSERT_EQ(cbdiscard(t), 1);
  EXPECT_EQ(cbchange_end(t, 1), -1);
  EXPECT_EQ(cberrcode, CBE_SCOPE);
  EXPECT_EQ(cbunlock(t, 2), 1);
  cbtree *r = cbopen_shared(path().c_str(), nullptr, 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(cbchange_begin(r), -1);
  EXPECT_EQ(cberrcode, CBE_READ_ONLY);
  EXPECT_EQ(cbclose(r), 1);
  EXPECT_EQ(cbclose(t), 1);
  std::string problems;
  EXPECT_EQ(read_back(path(), &problems), sound_);
}

}  // namespace
