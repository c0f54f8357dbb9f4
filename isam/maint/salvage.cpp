// SPDX-License-Identifier: MIT
// Salvage of damaged length words. A slot's length word says where the next slot starts; when
// it is damaged, the chain goes off at that slot. The record whose word it is can still be
// measured by its fields: they start right after the word and end where their types say, and
// the next slot starts at most I_leftover_bound bytes after them. So for a record slot whose
// word
//   - claims more than its record and the leftover a sound change leaves (made larger, inside
//     the file),
//   - runs past the end of the file (made larger),
//   - is too short for its fields (made smaller, or zero),
//   - or is negative while a leaf key of the old index file names the slot and matches its
//     fields (a record made a hole, its keys still in the index),
// the next slot is looked for in that window after the record's fields: an offset from which
// the chain parses on. Offsets that the old index file names as slot starts (its keys' items,
// its holes) are tried first; while the old index file names records at all, a record is kept
// only at an offset that it names (an offset it does not name is not the start of a live
// record: the chain came there through bytes that only looked like a slot). A slot whose word is
// not damaged but long for other reasons (a record shortened in place without free-space lists
// to take its tail keeps its whole slot) is told apart by where its word ends: there the chain
// parses on, and a window offset must then give a chain of slots that reaches exactly that end.
//
// A hole has no fields to measure. Its length is the one its offset entry in the old index file
// gives, when the chain parses on there and not where the word ends; without one, a hole whose
// end is not where the chain goes on, and inside which a chain starts that runs past that end,
// ends where that chain starts. A hole's body keeps the bytes of the slots it swallowed, so a
// hole is never read as records otherwise: a negative word without a key naming its slot stays
// a hole, whatever its body holds.
#include <algorithm>
#include <cstring>

#include "isam/maint/maint.h"

namespace {

std::string slot_text(const I_slot &s) {
  return "the slot at offset " + std::to_string(s.offset);
}

// The decision to keep s as a slot of `kind` that ends where the next slot starts, at `next`
// (`used` bytes of a record's body its fields), its length word mended.
void mend(const I_slot &s, I_slot_kind kind, int64_t next, int used, I_salvaged *out) {
  const int32_t body = static_cast<int32_t>(next - s.offset - 2);
  out->slot = s;
  out->slot.kind = kind;
  out->slot.len = static_cast<int16_t>(kind == I_slot_kind::hole ? -body : body);
  out->slot.leftover = kind == I_slot_kind::hole ? 0 : body - used;
  out->mended = true;
}

}  // namespace

I_salvage::I_salvage(db_obj *db, I_data_reader *r, const I_old_index &old, const I_schema &schema)
    : db_(db), r_(r), old_(old), bound_(I_leftover_bound(db)) {
  std::vector<char> entry(I_db_key.size > 0 ? I_db_key.size : 32768);
  for (const I_index_def &d : schema.indexes) {
    std::vector<const char *> specs;
    for (const std::string &k : d.specs) specs.push_back(k.c_str());
    specs.push_back(nullptr);
    int n = I_mkdesc(d.name.c_str(), specs.data(), entry.data(), static_cast<int>(entry.size()));
    std::unique_ptr<index_obj> ix(I_new_index_obj());
    if (n <= 0 || !ix) continue;
    ix->number = d.number;
    ix->db = db;
    if (I_pull_desc(db, entry.data(), n, ix.get()) == 1) keyed_.push_back(std::move(ix));
  }
}

I_salvage::~I_salvage() = default;

bool I_salvage::continues(int64_t off) {
  return I_parses_from(db_, r_, off, kResyncSlots, true);
}

bool I_salvage::reaches(int64_t from, int64_t to) {
  while (from < to) {
    I_slot s = I_read_slot(db_, r_, from);
    if (s.kind != I_slot_kind::record && s.kind != I_slot_kind::hole) return false;
    from = s.end();
  }
  return from == to;
}

int64_t I_salvage::record_end(int64_t x, int64_t claimed_end, int *used_out) {
  // While the old index file names records, it names every live one.
  if (!old_.record_starts.empty() && !old_.names_record(x)) return -1;
  int64_t span = std::min<int64_t>(kMaxBody, r_->size() - x - 2);
  if (span < 0) return -1;
  body_.resize(static_cast<size_t>(span));
  if (span > 0 && !r_->read(x + 2, static_cast<int>(span), body_.data())) return -1;
  int used = I_body_used(db_, body_.data(), static_cast<int>(span));
  if (used < 0) return -1;
  *used_out = used;
  const int64_t lo = x + 2 + used;
  int64_t hi = std::min<int64_t>({lo + bound_, x + 2 + kMaxBody, r_->size()});
  if (claimed_end >= 0) hi = std::min(hi, claimed_end - 1);
  auto parses = [&](int64_t y) { return I_parses_from(db_, r_, y, kResyncSlots); };
  auto first = std::lower_bound(old_.starts.begin(), old_.starts.end(), lo);
  for (auto y = first; y != old_.starts.end() && *y <= hi; ++y)
    if (continues(*y)) return *y;
  // An offset the old index file does not name: where the word ends, the chain must not parse
  // on, or the slots from the offset must reach that end exactly.
  bool word_fits = claimed_end >= 0 && continues(claimed_end);
  for (int64_t y = lo; y <= hi; ++y)
    if (!old_.names_start(y) && parses(y) && (!word_fits || reaches(y, claimed_end))) return y;
  return -1;
}

// True when a key of the old index file that a leaf holds names the slot and is the key that
// the slot's fields (read as a record of len bytes) give in its index. Key bytes of equal keys
// are stored once, so a key of a text field compared ignoring case may carry another record's
// letter case.
bool I_salvage::key_names(const I_slot &s, int16_t len) {
  auto it = std::lower_bound(old_.leaf_keys.begin(), old_.leaf_keys.end(),
                             std::make_pair(s.offset, std::string()));
  if (it == old_.leaf_keys.end() || it->first != s.offset) return false;
  std::vector<char> body(static_cast<size_t>(len));
  if (len > 0 && !r_->read(s.offset + 2, len, body.data())) return false;
  if (I_body_used(db_, body.data(), len) < 0) return false;
  std::vector<const void *> fields(db_->nfields + 1);
  I_mark_fields(db_, body.data(), len, fields.data());
  std::vector<char> key(I_db_key.size > 0 ? I_db_key.size : 32768);
  for (; it != old_.leaf_keys.end() && it->first == s.offset; ++it) {
    const std::string &want = it->second;
    for (const auto &ix : keyed_) {
      if (ix->number != static_cast<unsigned char>(want[0])) continue;
      int n = I_mkkey(ix.get(), fields.data(), key.data(), static_cast<int>(key.size()));
      if (n == static_cast<int>(want.size()) && (std::memcmp(key.data(), want.data(), n) == 0 ||
                                                 memicmp(key.data(), want.data(), n) == 0))
        return true;
    }
  }
  return false;
}

bool I_salvage::check(const I_slot &s, I_salvaged *out) {
  if (s.kind == I_slot_kind::record) return check_record(s, out);
  return s.kind == I_slot_kind::hole &&
         (revive(s, out) || hole_from_entry(s, out) || hole_into_next(s, out));
}

bool I_salvage::check_record(const I_slot &s, I_salvaged *out) {
  if (s.leftover <= bound_) return false;
  char text[400];
  int used = 0;
  int64_t y = record_end(s.offset, s.end(), &used);
  out->slot = s;
  out->mended = false;
  if (y < 0) {
    std::snprintf(text, sizeof text,
                  "%s: its length word %d leaves %d bytes after its record (%d bytes), more "
                  "than a change leaves, but no slot is found to start inside it: kept as it "
                  "stands",
                  slot_text(s).c_str(), s.len, s.leftover, s.len - s.leftover);
  } else {
    mend(s, I_slot_kind::record, y, used, out);
    std::snprintf(text, sizeof text,
                  "%s: its length word %d is damaged (its record takes %d bytes and the next "
                  "slot starts at offset %lld): kept the record with %d bytes",
                  slot_text(s).c_str(), s.len, used, static_cast<long long>(y), out->slot.len);
  }
  out->text = text;
  return true;
}

// A hole (or a negative word past the end of the file) that a leaf key names, over a whole
// record that the key matches: its own word made negative when that fits the record, else the
// window after the record's fields.
bool I_salvage::revive(const I_slot &s, I_salvaged *out) {
  if (old_.leaf_keys.empty() || !old_.names_record(s.offset)) return false;
  int used = 0;
  int64_t y = record_end(s.offset, -1, &used);
  if (y < 0) return false;
  const int32_t hole = s.len == INT16_MIN ? 32768 : -int32_t{s.len};
  const int64_t own_end = int64_t{s.offset} + 2 + hole;
  if (hole >= used && hole - used <= bound_ && own_end <= r_->size() && continues(own_end))
    y = own_end;
  int16_t len = static_cast<int16_t>(y - s.offset - 2);
  if (!key_names(s, len)) return false;
  mend(s, I_slot_kind::record, y, used, out);
  char text[400];
  std::snprintf(text, sizeof text,
                "%s: its length word %d makes it a hole, but a key of the old index file names "
                "it and its record is whole (%d bytes, the next slot at offset %lld): kept the "
                "record with %d bytes",
                slot_text(s).c_str(), s.len, used, static_cast<long long>(y), len);
  out->text = text;
  return true;
}

// A hole whose word the old index file's offset entry contradicts: where the word says the hole
// ends, the chain does not parse on, where the entry says, it does.
bool I_salvage::hole_from_entry(const I_slot &s, I_salvaged *out) {
  auto it =
      std::lower_bound(old_.holes.begin(), old_.holes.end(), std::make_pair(s.offset, INT32_MIN));
  if (it == old_.holes.end() || it->first != s.offset) return false;
  const int32_t len = it->second;
  const int64_t end = int64_t{s.offset} + 2 + len;
  if (len < 0 || len > kMaxBody || len == -int32_t{s.len} || end > r_->size()) return false;
  bool word_fits = s.kind == I_slot_kind::hole && continues(s.end());
  if (word_fits || !continues(end)) return false;
  mend(s, I_slot_kind::hole, end, 0, out);
  char text[400];
  std::snprintf(text, sizeof text,
                "%s: its length word %d is damaged (the old index file gives the hole %d bytes, "
                "and the next slot starts at offset %lld): kept a hole of %d bytes",
                slot_text(s).c_str(), s.len, len, static_cast<long long>(end), len);
  out->text = text;
  return true;
}

bool I_salvage::crosses(int64_t from, int64_t to) {
  // The slots of a candidate are held to the forward search's rule, one by one: a long stretch
  // of other bytes that reads as one slot crosses any end.
  while (from < to) {
    if (!I_parses_from(db_, r_, from, 1)) return false;
    from = I_read_slot(db_, r_, from).end();
  }
  return from > to && continues(from);
}

// A hole inside the file whose end is not where the chain goes on: its word was made larger
// and it runs into the slots after it. Those slots start inside it where the chain parses from
// and reaches past the hole's claimed end: the first such offset (one the old index file names
// first) ends the hole. A sound hole ends exactly where the slot after it starts, so before a
// damaged slot no offset inside it gives such a chain.
bool I_salvage::hole_into_next(const I_slot &s, I_salvaged *out) {
  const int64_t e = s.end();
  if (continues(e)) return false;
  const int64_t lo = int64_t{s.offset} + kMinHoleExtent;
  int64_t y = -1;
  for (auto it = std::lower_bound(old_.starts.begin(), old_.starts.end(), lo);
       y < 0 && it != old_.starts.end() && *it < e; ++it)
    if (crosses(*it, e)) y = *it;
  for (int64_t p = lo; y < 0 && p < e; ++p)
    if (!old_.names_start(p) && crosses(p, e)) y = p;
  if (y < 0) return false;
  const int32_t len = static_cast<int32_t>(y - s.offset - 2);
  mend(s, I_slot_kind::hole, y, 0, out);
  char text[400];
  std::snprintf(text, sizeof text,
                "%s: its length word %d runs into the slots after it (the chain goes on from "
                "offset %lld): kept a hole of %d bytes",
                slot_text(s).c_str(), s.len, static_cast<long long>(y), len);
  out->text = text;
  return true;
}

bool I_salvage::keep_damaged(const I_slot &s, I_salvaged *out) {
  const char *what = nullptr;
  if (s.kind == I_slot_kind::bad_length) {
    // A negative word is a hole's: its body may be a deleted record's, brought back only when a
    // key still names it.
    if (s.len < 0) return revive(s, out) || hole_from_entry(s, out);
    what = "runs past the end of the file";
  } else if (s.kind == I_slot_kind::bad_fields) {
    // A word that fits the file over fields that do not parse: when the chain parses on where
    // the word ends, the word is sound and the fields are damaged.
    if (I_parses_from(db_, r_, s.end(), kResyncSlots)) return false;
    what = "is too short for its fields";
  } else {
    return false;
  }
  int used = 0;
  int64_t y = record_end(s.offset, -1, &used);
  if (y < 0) return false;
  int16_t len = static_cast<int16_t>(y - s.offset - 2);
  mend(s, I_slot_kind::record, y, used, out);
  char text[400];
  std::snprintf(text, sizeof text,
                "%s: its length word %d %s (its record takes %d bytes and the next slot starts "
                "at offset %lld): kept the record with %d bytes",
                slot_text(s).c_str(), s.len, what, used, static_cast<long long>(y), len);
  out->text = text;
  return true;
}
