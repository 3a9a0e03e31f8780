#!/usr/bin/env bash
# matrix_table.sh JUNIT: the tables of the file-system section of docs/tests.md, from
# the JUnit file of a run of the matrix (ctest --preset matrix writes
# build/release/matrix.xml): what each file system could do, how each group
# of cases went on it, and which cases were skipped there and why.
set -euo pipefail
[ $# = 1 ] && [ -f "$1" ] || {
  echo "usage: matrix_table.sh build/release/matrix.xml" >&2
  exit 2
}
awk '
function unescape(s) {
  gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
  gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
  return s
}
function attribute(line, key,   v) {
  if (!match(line, key "=\"[^\"]*\"")) return ""
  v = substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 3)
  return unescape(v)
}
/<testcase name="fs\./ {
  name = attribute($0, "name"); status[name] = attribute($0, "status")
  split(name, part, "."); fs = part[2]
  if (!(fs in seen)) { seen[fs] = 1; order[++nfs] = fs }
  test_fs[name] = fs
  if (part[3] == "capabilities") { current = name; next }
  group = part[3]
  if (!(group in gseen)) { gseen[group] = 1; gorder[++ngroups] = group }
  test_group[name] = group; test_case[name] = part[4]; tests[++ntests] = name
  current = name
  next
}
/<failure/ { status[current] = "fail" }
/<system-out>/ { inside = 1; sub(/.*<system-out>/, "") }
inside {
  line = $0
  done = sub(/<\/system-out>.*/, "", line)
  line = unescape(line)
  if (line ~ /^SKIP: /) reason[current] = line
  if (current ~ /\.capabilities$/ && match(line, /^[a-z_]+: /)) {
    key = substr(line, 1, RLENGTH - 2); value = substr(line, RLENGTH + 1)
    can[test_fs[current], key] = value
  }
  if (done) inside = 0
}
function yes(fs, key) { return can[fs, key] == "yes" }
function cell(fs, key) { return (fs, key) in can ? (yes(fs, key) ? "yes" : "no") : "?" }
END {
  split("owners modes read_only symlinks hard_links fifos acls xattrs byte_range_locks second_user", keys, " ")
  split("owners|modes|read-only bit|symbolic links|hard links|FIFOs|ACLs|user xattrs|byte-range locks|a second user", heads, "|")
  printf "| file system |"
  for (k = 1; k in keys; k++) printf " %s |", heads[k]
  printf " names that differ only in case |\n|---|"
  for (k = 1; k in keys; k++) printf "---|"
  printf "---|\n"
  for (i = 1; i <= nfs; i++) {
    fs = order[i]; printf "| %s |", fs
    for (k = 1; k in keys; k++) printf " %s |", cell(fs, keys[k])
    names = yes(fs, "case_sensitive_names") ? "two files" : yes(fs, "case_insensitive_names") ? "one file" : "?"
    printf " %s |\n", names
  }
  what["run"] = "messages and statuses (run)"; what["text"] = "text rules (text)"
  what["attributes"] = "mode, owner and name kept (attributes)"
  what["failure"] = "failures (failure)"; what["concurrency"] = "runs at once (concurrency)"
  what["sweep"] = "every call failed or killed (sweep)"; what["shared"] = "shared folders (shared)"
  printf "\n| file system |"
  for (g = 1; g <= ngroups; g++) printf " %s |", gorder[g] in what ? what[gorder[g]] : gorder[g]
  printf "\n|---|"
  for (g = 1; g <= ngroups; g++) printf "---|"
  printf "\n"
  for (i = 1; i <= nfs; i++) {
    fs = order[i]; printf "| %s |", fs
    for (g = 1; g <= ngroups; g++) {
      delete count
      for (t = 1; t <= ntests; t++) {
        n = tests[t]
        if (test_fs[n] == fs && test_group[n] == gorder[g]) count[status[n]]++
      }
      c = ""
      if (count["run"]) c = c ", " count["run"] " passed"
      if (count["notrun"]) c = c ", " count["notrun"] " skipped"
      if (count["fail"]) c = c ", " count["fail"] " failed"
      if (count["disabled"]) c = c ", " count["disabled"] " disabled"
      printf " %s |", c == "" ? "not run" : substr(c, 3)
    }
    printf "\n"
  }
  printf "\n"
  for (i = 1; i <= nfs; i++) {
    fs = order[i]; list = ""
    for (t = 1; t <= ntests; t++) {
      n = tests[t]
      if (test_fs[n] != fs || status[n] == "run") continue
      why = status[n] == "notrun" ? reason[n] : status[n] == "disabled" ? "disabled: fails because of the program" : "failed"
      sub(/^SKIP: /, "", why); sub(/ here \([^)]*\):.*/, "", why)
      list = list sprintf("%s`%s.%s` (%s)", list == "" ? "" : ", ", test_group[n], test_case[n], why)
    }
    if (list != "") printf "- %s: %s\n", fs, list
  }
}' "$1"
