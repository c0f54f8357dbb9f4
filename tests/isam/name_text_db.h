// SPDX-License-Identifier: MIT
// The two-field database the change sweeps work on: a name with a unique index "byname,U" and a
// text with an index "bytext" on its first two characters, and the changes they make to it by
// name. A record is written as its fields joined by '|', as db_check.h reads them back.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "isam_fixture.h"

namespace nametext {

inline const std::vector<std::string> kFields = {"name,S", "text,S"};
inline const std::vector<isamtest::IndexSpec> kIndexes = {{"byname,U", {"name,S"}},
                                                          {"bytext", {"text,S:0,2"}}};

// The record (name, `len` times `fill`) as the check reads it.
inline std::string rec(const std::string &name, int len, char fill) {
  return name + "|" + std::string(static_cast<size_t>(len), fill);
}

inline int put(db_obj *db, const char *name, int len, char fill = 't') {
  std::string text(static_cast<size_t>(len), fill);
  const void *v[] = {name, text.c_str()};
  return iaddrec(db, nullptr, v);
}

// Places byname on `name`; the result of the search.
inline int place(db_obj *db, const char *name) {
  const void *key[] = {name, nullptr};
  return ifindkey(db, ihandle(db, "byname,U"), key);
}

// Renames `name` to `to` with a text of `len` 'u's; 0 when there is no `name`.
inline int change(db_obj *db, const char *name, const char *to, int len) {
  if (place(db, name) != I_FOUND) return 0;
  std::string text(static_cast<size_t>(len), 'u');
  const void *v[] = {to, text.c_str()};
  return imodrec(db, ihandle(db, "byname,U"), v);
}

// Deletes `name`; 0 when there is none.
inline int remove(db_obj *db, const char *name) {
  if (place(db, name) != I_FOUND) return 0;
  return idelrec(db, ihandle(db, "byname,U"));
}

// `recs` without the record named `drop` and with `add` (either may be empty), sorted.
inline std::vector<std::string> with(std::vector<std::string> recs, const std::string &drop,
                                     const std::string &add) {
  if (!drop.empty())
    recs.erase(std::find_if(recs.begin(), recs.end(),
                            [&](const std::string &s) { return s.rfind(drop + "|", 0) == 0; }));
  if (!add.empty()) recs.push_back(add);
  std::sort(recs.begin(), recs.end());
  return recs;
}

}  // namespace nametext
