// SPDX-License-Identifier: MIT
// matchclean on entries whose body does not begin with their own key: a zeroed body, another
// handle (before the key, after it, another gone entry's, a live user's), the key in another
// letter case, a body with no end to its handle. Each as a single entry between normal ones and
// as a run of more entries than a batch holds. Every run ends within seconds, deletes no entry of
// a live account, stops at the first gone entry that its body's handle cannot delete (or keeps it
// with --skip-mismatched), and the dry run reports exactly what the real run then does; the
// database passes the whole-database check afterwards.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "bbsfixture.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "isam/isamutil.h"
#include "matchclean_fixture.h"
#include "support/testsupport.h"

using bbsfixture::User;
using namespace matchclean_fixture;

namespace {

const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new IsamEnvironment);

// A run over a few thousand entries takes well under a second (a few under the sanitizers); one
// that loops is killed long before the suite's own limit.
constexpr int kRunTimeoutMs = 30000;

std::string numbered(char prefix, int i) {
  char h[16];
  snprintf(h, sizeof h, "%c%05d", prefix, i);
  return h;
}

bool less_ignoring_case(const std::string &a, const std::string &b) {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// The database of a case: `before` normal entries b00000.., then `odd` entries m00000.. whose
// bodies the case makes, then `after` normal entries t00000... Among the normal ones every
// even-numbered entry's user is gone, every odd-numbered one's live.
struct Layout {
  const char *what;
  int before, odd, after;
};

const Layout kLayouts[] = {
    {"single", 4, 1, 4},
    // More odd entries in a row than a batch of gone entries (1024), after more normal gone
    // entries than one batch too.
    {"run", 2400, 2100, 400},
};

struct Shape {
  const char *what;
  // The body of odd entry i (key m0000i) of a layout.
  std::function<std::vector<char>(int i, const Layout &l)> body;
};

const Shape kShapes[] = {
    {"zeroed", [](int, const Layout &) { return std::vector<char>(MATCH_BODY_SIZE, '\0'); }},
    {"gone handle before the key",
     [](int i, const Layout &) { return entry_body(numbered('c', i)); }},
    {"gone handle after the key",
     [](int i, const Layout &) { return entry_body(numbered('w', i)); }},
    {"another gone entry's handle",
     [](int i, const Layout &l) {
       return entry_body(numbered('t', 2 * (i % ((l.after + 1) / 2))));
     }},
    {"live user's handle",
     [](int i, const Layout &l) {
       return entry_body(numbered('b', 2 * (i % (l.before / 2)) + 1));
     }},
    {"key in another letter case",
     [](int i, const Layout &) { return entry_body(numbered('M', i)); }},
    {"no NUL in the body",
     [](int, const Layout &) { return std::vector<char>(MATCH_BODY_SIZE, 'q'); }},
};

// The handle a body begins with, as the clean-up reads it (the body and one NUL after it).
std::string body_handle(const std::vector<char> &body) {
  return std::string(body.data(), strnlen(body.data(), body.size()));
}

std::string shown(const std::string &text) {
  return text.size() < MATCH_HANDLE_SIZE ? text : text.substr(0, MATCH_HANDLE_SIZE - 1) + "...";
}
std::string what_is_wrong(const std::string &key, const std::string &handle) {
  return "the matchmaker entry '" + shown(key) + "': its body holds the handle '" + shown(handle) +
         "' (no live account), not its own";
}
std::string kept_line(const std::string &key, const std::string &handle) {
  return "matchclean: kept " + what_is_wrong(key, handle) + "\n";
}
std::string stop_line(const std::string &key, const std::string &handle) {
  return "matchclean: stopped at " + what_is_wrong(key, handle) +
         ", so it cannot be deleted by that handle; nothing after it was examined. Repair or "
         "delete that entry, or run with --skip-mismatched to keep such entries and go on\n";
}
std::string discard_line(const std::string &handle, bool dry) {
  return "Matchmaker entry for " + handle + (dry ? " would be deleted" : " deleted") +
         " : not in account file.\n";
}
std::string summary_line(int processed, int discarded, bool dry) {
  if (!dry) return summary(processed, discarded);
  return "Matchmaker clean-up complete (dry run, nothing deleted).  " + std::to_string(processed) +
         " records processed, " + std::to_string(discarded) + " would be discarded.\n\n";
}

struct Stored {
  std::string key, handle;
};

// What a run must print and leave: every entry in handle order, looked up by its body's handle;
// a live one kept; a gone one deleted when that handle is its key ignoring case, else the walk
// stops there (or keeps it, with skip).
struct Prediction {
  std::string out, err;
  bool stopped = false;
  std::vector<std::string> left;  // keys, in handle order
};

Prediction predict(const std::vector<Stored> &db, const std::set<std::string> &live, bool dry,
                   bool skip) {
  Prediction p;
  p.out = kProgress;
  int processed = 0, discarded = 0;
  size_t i = 0;
  for (; i < db.size() && !p.stopped; ++i) {
    const Stored &e = db[i];
    ++processed;
    std::string lower = e.handle;
    for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    bool deleted = false;
    if (live.count(lower) == 0) {
      if (strcasecmp(e.key.c_str(), e.handle.c_str()) == 0) {
        p.out += discard_line(e.handle, dry);
        ++discarded;
        deleted = !dry;
      } else if (skip) {
        p.err += kept_line(e.key, e.handle);
      } else {
        p.err += stop_line(e.key, e.handle);
        p.stopped = true;
      }
    }
    if (!deleted) p.left.push_back(e.key);
  }
  for (; i < db.size(); ++i) p.left.push_back(db[i].key);
  p.out += summary_line(processed, discarded, dry);
  return p;
}

// The keys in the database, in handle order.
std::vector<std::string> stored_keys(const std::string &name) {
  std::vector<std::string> keys;
  if (open_match_db(name.c_str()) != 1) return {"<cannot open>"};
  for (int r = getlow_match_db(nullptr); r == 1; r = getnext_match_db(nullptr))
    keys.emplace_back(key_match_db());
  close_match_db();
  return keys;
}

// The problems the whole-database check finds, in words; empty when the database is sound.
std::string check_db(const std::string &name) {
  std::string found;
  isam_check_hooks hooks{};
  hooks.problem = [](const isam_problem *p, void *ctx) {
    *static_cast<std::string *>(ctx) += std::string(p->text) + "\n";
  };
  hooks.ctx = &found;
  db_obj *db = iopen_db_shared(name.c_str(), 1, 1);
  if (db == nullptr) return "does not open";
  int n = icheck_db(db, &hooks);
  iclose_db(db);
  if (n < 0) return std::string("the check did not run: ") + imaint_message();
  return found;
}

class MismatchTest : public MatchcleanTest,
                     public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  // Writes users.dat and the database of the shape and layout; fills db_ and live_.
  void make(const Shape &shape, const Layout &layout) {
    std::vector<User> accounts;
    std::vector<std::string> keys;
    auto normal = [&](char prefix, int n) {
      for (int i = 0; i < n; ++i) {
        std::string k = numbered(prefix, i);
        keys.push_back(k);
        db_.push_back({k, k});
        if (i % 2 == 1) {
          accounts.push_back({"User " + k, k});
          live_.insert(k);
        }
      }
    };
    normal('b', layout.before);
    std::vector<std::vector<char>> odd_bodies;
    for (int i = 0; i < layout.odd; ++i) {
      std::string k = numbered('m', i);
      keys.push_back(k);
      odd_bodies.push_back(shape.body(i, layout));
      db_.push_back({k, body_handle(odd_bodies.back())});
    }
    normal('t', layout.after);
    users(accounts);
    std::sort(db_.begin(), db_.end(),
              [](const Stored &a, const Stored &b) { return less_ignoring_case(a.key, b.key); });
    make_raw_db(db_name(), keys, [&](const std::string &k) {
      return k[0] == 'm' ? odd_bodies[size_t(std::stoi(k.substr(1)))] : entry_body(k);
    });
  }

  std::vector<Stored> db_;
  std::set<std::string> live_;  // lower case
};

TEST_P(MismatchTest, EveryRunEndsAndTheDryRunPredictsTheRealRun) {
  const Shape &shape = kShapes[std::get<0>(GetParam())];
  const Layout &layout = kLayouts[std::get<1>(GetParam())];
  timeout_ms_ = kRunTimeoutMs;
  make(shape, layout);
  const std::string data = testsupport::read_file(work_ + "/matchmkr.db");
  const std::string index = testsupport::read_file(work_ + "/matchmkr.idx");
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "--skip-mismatched" : "stopping");
    testsupport::write_file(work_ + "/matchmkr.db", data);
    testsupport::write_file(work_ + "/matchmkr.idx", index);
    for (bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry run" : "real run");
      std::vector<std::string> args = {"--exit-status"};
      if (skip) args.push_back("--skip-mismatched");
      if (dry) args.push_back("--dry-run");
      Prediction want = predict(db_, live_, dry, skip);
      Outcome got = run_full(args);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.err, want.err);
      EXPECT_EQ(got.status, want.stopped ? 1 : 0);
      std::vector<std::string> left = stored_keys(db_name());
      EXPECT_EQ(left, want.left);
      for (const Stored &e : db_) {
        if (live_.count(e.key) != 0) {
          EXPECT_TRUE(std::binary_search(left.begin(), left.end(), e.key, less_ignoring_case))
              << "the entry of live account " << e.key << " was deleted";
        }
      }
      EXPECT_EQ(check_db(db_name()), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, MismatchTest,
                         ::testing::Combine(::testing::Range(0, int(std::size(kShapes))),
                                            ::testing::Range(0, int(std::size(kLayouts)))),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &info) {
                           std::string name = std::string(kShapes[std::get<0>(info.param)].what) +
                                              "_" + kLayouts[std::get<1>(info.param)].what;
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
