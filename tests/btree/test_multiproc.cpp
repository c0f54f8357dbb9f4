// SPDX-License-Identifier: MIT
// Two processes on one shared file: a cursor keeps its place while another process changes the
// tree under it, and finds out when the pair it stood on was removed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "btree/cbcursor.h"
#include "tree_builder.h"

using namespace treebuild;
using testsupport::Child;
using testsupport::Gate;

namespace {

// Every wait is bounded, so that a broken engine fails these tests instead of hanging them: a
// turn of the other process takes milliseconds, and a child stuck inside the engine itself is
// stopped by an alarm.
constexpr int kTurnMs = 10000;
constexpr unsigned kChildSeconds = 60;

// The parent waits for the child's turn; when it never comes the child is stopped, so that
// nothing waits for it any longer, and the result is false.
bool child_turn(Gate &gate, Child &child) {
  if (gate.wait_for(kTurnMs)) return true;
  kill(child.pid(), SIGKILL);
  return false;
}

std::string key_of(int i, const char *tag) {
  char buf[64];
  snprintf(buf, sizeof buf, "K%05d%s", i, tag);
  return buf;
}

class MultiProcess : public ::testing::Test {
 protected:
  // Creates the shared file with `n` pairs (key K<i>, item i) and leaves the library stopped,
  // so that a child forked afterwards starts from a clean state.
  void make_file(int n, int blk_size) {
    ASSERT_EQ(cbinit(16, 4096), 1);
    cbtree *t = cbscreate(path_.c_str(), nullptr, blk_size, 1);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < n; ++i) {
      std::string k = key_of(i, "");
      ASSERT_EQ(cbinsert(t, k.data(), static_cast<int>(k.size()), i, 0), 1);
    }
    ASSERT_EQ(cbclose(t), 1);
    ASSERT_EQ(cbexit(), 1);
  }
  void TearDown() override { cbexit(); }

  testsupport::TempDir dir_;
  std::string path_ = dir_.file("shared.cb");
};

// The child's side: opens the file, runs `body` with the handle, closes. Exit status 0 = fine.
int in_child(const std::string &path, const std::function<int(cbtree *)> &body) {
  alarm(kChildSeconds);
  if (cbinit(16, 4096) != 1) return 10;
  cbtree *t = cbopen_shared(path.c_str(), nullptr, 1, 0);
  if (!t) return 11;
  int rc = body(t);
  if (cbclose(t) != 1 && rc == 0) rc = 12;
  cbexit();
  return rc;
}

// One batch of the writer: inserts pairs between the stable ones (long keys, so leaves split)
// and deletes most of what earlier batches inserted (so leaves shrink and join).
using Stored = std::vector<std::pair<std::string, int32_t>>;
int writer_batch(cbtree *t, int round, Stored *mine) {
  Stored old = std::move(*mine);
  mine->clear();
  for (int j = 0; j < 25; ++j) {
    std::string k = key_of((round * 37 + j * 13) % 300, "+VOLATILE-PADDING-TO-MAKE-IT-LONG");
    k += std::to_string(round);
    if (cbinsert(t, k.data(), static_cast<int>(k.size()), 1000 + round, 1) != 1) return 20;
    mine->emplace_back(k, 1000 + round);
  }
  for (size_t j = 0; j < old.size(); ++j) {
    if (j % 5 == 4) {
      mine->push_back(old[j]);  // kept for a later batch
      continue;
    }
    const std::string &k = old[j].first;
    if (cbdelete(t, k.data(), static_cast<int>(k.size()), old[j].second) != 1) return 21;
  }
  return 0;
}

TEST_F(MultiProcess, AReaderSeesEveryPairPresentThroughoutExactlyOnce) {
  const int kStable = 300, kRounds = 40;
  make_file(kStable, 512);
  Gate go, done;
  Child writer([&] {
    return in_child(path_, [&](cbtree *t) {
      Stored mine;
      for (int round = 0; round < kRounds; ++round) {
        if (!go.wait_for(kTurnMs)) return 50;
        int rc = writer_batch(t, round, &mine);
        done.open();
        if (rc) return rc;
      }
      return 0;
    });
  });
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(cbinit(16, 4096), 1);
  cbtree *r = cbopen_shared(path_.c_str(), nullptr, 1, 1);
  ASSERT_NE(r, nullptr);
  std::multiset<int32_t> stable_seen;
  std::string last;
  int32_t item = 0;
  int rounds_done = 0;
  int rc = cbnext(r, &item);
  for (int step = 0; rc == 1; ++step) {
    char buf[128];
    int32_t klen = 0;
    ASSERT_EQ(cbkeylen(r, &klen), 1);
    ASSERT_EQ(cbkey(r, buf, sizeof buf), 1);
    std::string k(buf, static_cast<size_t>(std::min<int32_t>(klen, sizeof buf)));
    ASSERT_LT(last, k) << "the walk went backwards or repeated a pair";
    last = k;
    if (item < kStable) stable_seen.insert(item);
    if (step % 8 == 7 && rounds_done < kRounds) {  // let the writer change the tree, go on
      go.open();
      ASSERT_TRUE(child_turn(done, writer))
          << "the writer's round " << rounds_done << " never ended";
      ++rounds_done;
    }
    rc = cbnext(r, &item);
  }
  EXPECT_EQ(rc, -3);
  for (; rounds_done < kRounds; ++rounds_done) {  // release the writer's remaining rounds
    go.open();
    ASSERT_TRUE(child_turn(done, writer)) << "the writer's round " << rounds_done << " never ended";
  }
  EXPECT_EQ(writer.wait(), 0);
  for (int i = 0; i < kStable; ++i) EXPECT_EQ(stable_seen.count(i), 1u) << "pair " << i;
  EXPECT_EQ(problems(r), "");
  cbclose(r);
}

TEST_F(MultiProcess, APairRemovedByAnotherProcessGivesWarning31) {
  make_file(4, 512);  // K00000 .. K00003, items 0 .. 3
  Gate go, done;
  Child remover([&] {
    return in_child(path_, [&](cbtree *t) {
      for (int i : {1, 2}) {
        if (!go.wait_for(kTurnMs)) return 50;
        std::string k = key_of(i, "");
        int rc = cbdelete(t, k.data(), static_cast<int>(k.size()), i);
        done.open();
        if (rc != 1) return 30;
      }
      return 0;
    });
  });
  ASSERT_EQ(cbinit(16, 4096), 1);
  cbtree *t = cbopen_shared(path_.c_str(), nullptr, 1, 0);
  ASSERT_NE(t, nullptr);
  int32_t item = 0;
  std::string k1 = key_of(1, "");
  ASSERT_EQ(cbfind(t, k1.data(), static_cast<int>(k1.size()), &item), 2);
  go.open();
  ASSERT_TRUE(child_turn(done, remover));  // K00001 is gone
  cberrcode = 0;
  EXPECT_EQ(cbcurr(t, &item), 1);  // confirming moves the cursor on to K00002
  EXPECT_EQ(item, 2);
  EXPECT_EQ(cberrcode, CBE_KEY_GONE);
  go.open();
  ASSERT_TRUE(child_turn(done, remover));  // K00002 is gone
  cberrcode = 0;
  EXPECT_EQ(cbnext(t, &item), 1);  // the entry after the removed one, not the one after that
  EXPECT_EQ(item, 3);
  EXPECT_EQ(cberrcode, CBE_KEY_GONE);
  EXPECT_EQ(remover.wait(), 0);
  cbclose(t);
}

TEST_F(MultiProcess, DeletingAPairAnotherProcessRemovedMovesCursorsOnItOnlyOnce) {
  make_file(4, 512);
  std::string k1 = key_of(1, "");
  Gate go, done;
  Child remover([&] {
    return in_child(path_, [&](cbtree *t) {
      if (!go.wait_for(kTurnMs)) return 50;
      int rc = cbdelete(t, k1.data(), static_cast<int>(k1.size()), 1);
      done.open();
      return rc == 1 ? 0 : 40;
    });
  });
  ASSERT_EQ(cbinit(16, 4096), 1);
  cbtree *h1 = cbopen_shared(path_.c_str(), nullptr, 1, 0);
  cbtree *h2 = cbopen_shared(path_.c_str(), nullptr, 1, 0);
  ASSERT_TRUE(h1 && h2);
  int32_t item = 0;
  ASSERT_EQ(cbfind(h2, k1.data(), static_cast<int>(k1.size()), &item), 2);
  go.open();
  ASSERT_TRUE(child_turn(done, remover));
  ASSERT_EQ(remover.wait(), 0);
  // h2's cursor holds the pair being deleted; confirming it finds the pair gone and moves it on
  // once, to the next pair; it must not be advanced again.
  EXPECT_EQ(cbdelete(h1, k1.data(), static_cast<int>(k1.size()), 1), -1);
  EXPECT_EQ(cberrcode, CBE_NOT_FOUND);
  EXPECT_EQ(cbcurr(h2, &item), 1);
  EXPECT_EQ(item, 2);
  cbclose(h2);
  cbclose(h1);
}

}  // namespace

// The cursor's pair is taken without a look at the file only while a lock of the caller's keeps
// writers out since the header was confirmed: with no lock, or once another process changed the
// file between two locks, the tree is asked, and the change is seen.
TEST_F(MultiProcess, TheCursorsPairIsTakenAsItStandsOnlyWhileALockKeepsWritersOut) {
  make_file(4, 512);  // K00000 .. K00003, items 0 .. 3
  Gate go, done;
  Child writer([&] {
    return in_child(path_, [&](cbtree *t) {
      std::string k = key_of(1, "");
      if (!go.wait_for(kTurnMs)) return 50;
      int rc = cbdelete(t, k.data(), static_cast<int>(k.size()), 1);
      done.open();
      if (rc != 1) return 30;
      if (!go.wait_for(kTurnMs)) return 51;
      rc = cbinsert(t, k.data(), static_cast<int>(k.size()), 7, 0);
      done.open();
      return rc == 1 ? 0 : 31;
    });
  });
  ASSERT_EQ(cbinit(16, 4096), 1);
  cbtree *t = cbopen_shared(path_.c_str(), nullptr, 1, 0);
  ASSERT_NE(t, nullptr);
  std::string k1 = key_of(1, "");
  int32_t item = 0;
  const char *key = nullptr;
  int len = 0;
  auto peeked = [&] { return cbcurpeek(t, false, &item, &key, &len); };

  ASSERT_EQ(cbfind(t, k1.data(), static_cast<int>(k1.size()), &item), 2);
  EXPECT_EQ(peeked(), 0) << "no lock: another process may have changed the file";
  ASSERT_EQ(cblock(t, 1), 1);
  ASSERT_EQ(cbfind(t, k1.data(), static_cast<int>(k1.size()), &item), 2);
  item = -1;
  ASSERT_EQ(peeked(), 1);
  EXPECT_EQ(item, 1);
  EXPECT_EQ(std::string(key, static_cast<size_t>(len)), k1);
  EXPECT_EQ(cbfcncode, CBF_CURR);
  ASSERT_EQ(cbunlock(t, 1), 1);
  EXPECT_EQ(peeked(), 0);

  go.open();
  ASSERT_TRUE(child_turn(done, writer));  // K00001 is gone
  ASSERT_EQ(cblock(t, 1), 1);
  EXPECT_EQ(peeked(), 0) << "the cursor was placed before the other process's change";
  cberrcode = 0;
  ASSERT_EQ(cbcurpair(t, &item, &key, &len), 1);  // confirming moves on to K00002
  EXPECT_EQ(item, 2);
  EXPECT_EQ(cberrcode, CBE_KEY_GONE);
  item = -1;
  ASSERT_EQ(cbcurpeek(t, true, &item, &key, &len), 1);  // confirmed under the lock now
  EXPECT_EQ(item, 2);
  EXPECT_EQ(std::string(key, static_cast<size_t>(len)), key_of(2, ""));
  EXPECT_EQ(cbfcncode, CBF_KEY);
  ASSERT_EQ(cbunlock(t, 1), 1);

  go.open();
  ASSERT_TRUE(child_turn(done, writer));  // K00001 is back, item 7
  ASSERT_EQ(cblock(t, 1), 1);
  EXPECT_EQ(peeked(), 0);
  ASSERT_EQ(cbfind(t, k1.data(), static_cast<int>(k1.size()), &item), 2);
  EXPECT_EQ(item, 7);
  item = -1;
  ASSERT_EQ(peeked(), 1);
  EXPECT_EQ(item, 7);
  ASSERT_EQ(cbunlock(t, 1), 1);
  EXPECT_EQ(writer.wait(), 0);
  cbclose(t);
}
