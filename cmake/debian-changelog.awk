# SPDX-License-Identifier: MIT
# CHANGELOG.md to a Debian changelog, for /usr/share/doc/bbsmatch/changelog.gz (see
# BbsChangelog.cmake). Run as
#   awk -v package=NAME -v maintainer='NAME <ADDRESS>' -v today=YYYY-MM-DD -f debian-changelog.awk
# CHANGELOG.md's form, which this program holds it to (it names the first line that breaks it):
#   anything before the first "## " heading        an introduction, not carried over
#   ## VERSION (YYYY-MM-DD)                          a release
#   ## VERSION (unreleased)                          the version being worked on; first only
#   - text                                           an item of the version above
#     text                                           the item continued (indented two or more)
#   an empty line                                    ends an item
# Each version becomes one entry, its items re-wrapped to 78 columns:
#   NAME (VERSION) unstable; urgency=medium          (UNRELEASED for the version being worked on,
#                                                     dated today)
#     * text ...
#
#    -- MAINTAINER  Www, DD Mmm YYYY 12:00:00 +0000
BEGIN {
  split("0 3 2 5 0 3 5 1 4 6 2 4", month_offset, " ")
  split("Sun Mon Tue Wed Thu Fri Sat", day_name, " ")
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", month_name, " ")
  entries = 0
  in_entry = 0
  item = ""
  failed = 0
}

function fail(why) {
  printf "CHANGELOG.md:%d: %s\n", NR, why > "/dev/stderr"
  failed = 1
  exit 1
}

# "YYYY-MM-DD" as the date of a Debian changelog trailer (the weekday by Sakamoto's method).
function trailer_date(ymd,    y, m, d, yy) {
  y = substr(ymd, 1, 4) + 0
  m = substr(ymd, 6, 2) + 0
  d = substr(ymd, 9, 2) + 0
  if (m < 1 || m > 12 || d < 1 || d > 31) fail("no such date: " ymd)
  yy = m < 3 ? y - 1 : y
  w = (yy + int(yy / 4) - int(yy / 100) + int(yy / 400) + month_offset[m] + d) % 7
  return sprintf("%s, %02d %s %04d 12:00:00 +0000", day_name[w + 1], d, month_name[m], y)
}

# Prints the item gathered so far as "  * " and "    " lines of at most 78 columns.
function flush_item(    words, n, i, line) {
  if (item == "") return
  n = split(item, words, " ")
  line = "  *"
  for (i = 1; i <= n; i++) {
    if (length(line) + 1 + length(words[i]) > 78 && line != "  *" && line != "   ") {
      print line
      line = "   "
    }
    line = line " " words[i]
  }
  print line
  item = ""
}

function close_entry() {
  flush_item()
  if (!in_entry) return
  if (!items) fail("version " version " has no items")
  print ""
  print " -- " maintainer "  " date
  in_entry = 0
}

/^## / {
  close_entry()
  if ($0 !~ /^## [0-9]+\.[0-9]+\.[0-9]+ \((unreleased|[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\)$/)
    fail("a version heading is \"## X.Y.Z (YYYY-MM-DD)\" or \"## X.Y.Z (unreleased)\"")
  version = $2
  when = substr($3, 2, length($3) - 2)
  if (when == "unreleased") {
    if (entries > 0) fail("only the newest version may be unreleased")
    distribution = "UNRELEASED"
    date = trailer_date(today)
  } else {
    distribution = "unstable"
    date = trailer_date(when)
  }
  if (entries > 0) print ""
  print package " (" version ") " distribution "; urgency=medium"
  print ""
  entries++
  in_entry = 1
  items = 0
  next
}
!in_entry { next }
/^- / {
  flush_item()
  item = substr($0, 3)
  items++
  next
}
/^  +[^ ]/ {
  if (item == "") fail("an indented line that continues no item")
  line = $0
  sub(/^ +/, "", line)
  item = item " " line
  next
}
/^$/ {
  flush_item()
  next
}
{ fail("a line that is neither an item (\"- \"), its continuation, nor a version heading") }

END {
  if (failed) exit 1
  close_entry()
  if (entries == 0) {
    print "CHANGELOG.md: no \"## VERSION (DATE)\" heading" > "/dev/stderr"
    exit 1
  }
}
