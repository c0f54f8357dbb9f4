// SPDX-License-Identifier: MIT
// The file header, its parity, and the registries of control records and handles.
#include <gtest/gtest.h>

#include <string>

#include "btree/btree_int.h"
#include "filetest.h"
#include "support/faultio.h"

namespace {

using filetest::Library;
using filetest::read_bytes;
using filetest::write_bytes;
using testsupport::FaultIO;
using testsupport::Op;

class Header : public Library {
 protected:
  Header() { bufsize_ = 32768; }  // room for any block size a damaged header can claim
  // A closed 512-byte file whose header bytes are replaced by `hdr`.
  std::string file_with_header(const std::string &hdr) {
    // The file is closed before its bytes are replaced, so the next open has to take the header
    // from disk.
    EXPECT_EQ(cbclose(cbcreate(path().c_str(), nullptr, 512)), 1);
    write_bytes(path(), 0, hdr);
    return path();
  }
  // Reads the disk, not a control record, so the header must have been saved or the file closed
  // before the call.
  std::string sound_header() { return read_bytes(path(), 0, kHdrSize); }
};

TEST_F(Header, NewFileIsOneBlockOfHeaderAndZeros) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 4096);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(cbclose(t), 1);
  // Fields are stored low byte first: 4096 is 0x1000, so byte 0 stays 0 and byte 1 is 0x10; 300 is
  // 0x012C, stored as 2C 01.
  std::string expect(4096, '\0');
  expect[1] = 0x10;   // block size 4096
  expect[25] = 0x10;  // parity: the only nonzero word
  expect[26] = 0x2C;  // format_id 300
  expect[27] = 0x01;
  // Asking for 8192 bytes also checks the length: read_bytes trims its result to what was read, so
  // a second block would make the strings differ.
  EXPECT_EQ(read_bytes(path(), 0, 8192), expect);
}

TEST_F(Header, AnyChangeInTheParityCoveredBytesFailsTheNextOpen) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(cbclose(t), 1);
  const std::string good = sound_header();
  for (int off = 0; off < kHdrSize; ++off) {
    SCOPED_TRACE("offset " + std::to_string(off));
    std::string bad = good;
    // XOR with a nonzero value changes the byte whatever it held. Starting from the good copy each
    // time keeps the damage to one byte.
    bad[off] = static_cast<char>(bad[off] ^ 0x5A);
    write_bytes(path(), 0, bad);
    cbtree *h = cbopen(path().c_str(), nullptr);
    // Parity covers the 12 words before it and is itself the word at 24, so bytes 0 to 25 are
    // protected and later ones may change freely.
    if (off < 26) {  // blk_size .. parity
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(cberrcode, 16);
      EXPECT_EQ(cbconcode, 7);
    } else {  // format_id, change_cnt, key_tally
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(cbclose(h), 1);
    }
  }
}

// Headers with a sound parity but a block size that creation never makes.
TEST_F(Header, ImpossibleBlockSizesAreRefusedAsDamage) {
  for (int size : {0, 36, 91, -4, -32768}) {
    SCOPED_TRACE("block size " + std::to_string(size));
    std::string hdr(kHdrSize, '\0');
    st16(hdr.data() + kHdrBlkSize, size);
    // The parity is computed after the size is stored, over the 24 bytes before its own field, so
    // the refusal can only come from the block size.
    st16(hdr.data() + kHdrParity, B_calc_parity(reinterpret_cast<unsigned char *>(hdr.data()), 12));
    file_with_header(hdr);
    for (int shared : {0, 1}) {
      EXPECT_EQ(cbopen_shared(path().c_str(), nullptr, shared, 0), nullptr);
      EXPECT_EQ(cberrcode, 16);
      EXPECT_EQ(cbconcode, 7);
    }
  }
}

TEST_F(Header, SaveRecomputesTheParityAndWritesOnlyTheHeader) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_NE(t, nullptr);
  // Four different bytes, so a wrong byte order or a short write would show when the field is read
  // back.
  H_set_root(t->ctl, 0x01020304);
  H_set_levels(t->ctl, 3);
  H_set_key_tally(t->ctl, 77);
  FaultIO io;
  EXPECT_EQ(B_ctlsave(t->ctl), 1);
  EXPECT_EQ(io.count(Op::WriteBlk, 0, kHdrSize), 1);
  std::string hdr = sound_header();
  // Over 13 words the sum includes the stored parity, and a value XORed with itself gives 0.
  EXPECT_EQ(B_calc_parity(reinterpret_cast<const unsigned char *>(hdr.data()), 13), 0);
  EXPECT_EQ(ld32(hdr.data() + kHdrRoot), 0x01020304);
  EXPECT_EQ(ld32(hdr.data() + kHdrKeyTally), 77);
  io.fail(Op::WriteBlk, 1);
  EXPECT_EQ(B_ctlsave(t->ctl), -1);
  EXPECT_EQ(cberrcode, 8);
  EXPECT_EQ(cbconcode, 8);
  EXPECT_EQ(cbclose(t), 1);
  // A zeroed record that was never registered fails the validity check (18), not the write (8).
  cbctl stale{};
  EXPECT_EQ(B_ctlsave(&stale), -1);
  EXPECT_EQ(cberrcode, 18);
  EXPECT_EQ(cbconcode, 8);
  unsigned char words[4] = {0x01, 0x02, 0x10, 0x20};
  EXPECT_EQ(B_calc_parity(words, 0), 0);
  // The words are 0x0201 and 0x2010, and their XOR is 0x2211.
  EXPECT_EQ(B_calc_parity(words, 2), 0x2211);
}

TEST_F(Header, HandlesShareARecordOnlyUnderTheSameSpellingOfTheName) {
  ASSERT_EQ(cbclose(cbcreate(path().c_str(), nullptr, 512)), 1);
  // This names the same file, but records are looked up by the name as given, so it gets a second
  // record.
  std::string other = dir_.path() + "/./t.cbt";
  cbtree *a = cbopen_shared(path().c_str(), nullptr, 1, 0);
  cbtree *b = cbopen_shared(path().c_str(), nullptr, 1, 0);
  cbtree *c = cbopen_shared(other.c_str(), nullptr, 1, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ctl, b->ctl);
  EXPECT_EQ(a->ctl->open_cnt, 2);
  EXPECT_NE(c->ctl, a->ctl);
  EXPECT_EQ(c->ctl->open_cnt, 1);
  EXPECT_EQ(B_ctlfind(path().c_str()), a->ctl);
  EXPECT_EQ(B_ctlfind(other.c_str()), c->ctl);
  // The record is shared, but the position belongs to the handle, so moving one cursor leaves the
  // other alone.
  EXPECT_NE(&a->cursor, &b->cursor);
  EXPECT_EQ(a->cursor.state, kPosBeforeFirst);
  EXPECT_EQ(a->mark.state, kPosUnset);
  for (cbtree *t : {a, b, c}) EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Header, StaleHandlesAndRecordsAreRefusedBeforeUse) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  // Copied out while the handle is open, since t must not be dereferenced after the close.
  cbctl *ctl = t->ctl;
  ASSERT_EQ(cbclose(t), 1);
  EXPECT_EQ(cbclose(t), -1);
  EXPECT_EQ(cberrcode, 19);
  EXPECT_EQ(cbconcode, 10);
  EXPECT_EQ(cbflush(t), -1);
  EXPECT_EQ(cberrcode, 19);
  // Error 19 is the same as for the second close; the function code tells that cbflush was the
  // call refused.
  EXPECT_EQ(cbget_fcncode(), 6);
  EXPECT_EQ(B_is_ctl_valid(ctl), 0);
  EXPECT_EQ(cberrcode, 18);
  EXPECT_EQ(B_ctlfree(ctl), -1);
  EXPECT_EQ(B_treefree(t), -1);
  EXPECT_EQ(cbconcode, 13);
  EXPECT_EQ(B_is_tree_valid(nullptr), 0);
}

}  // namespace
