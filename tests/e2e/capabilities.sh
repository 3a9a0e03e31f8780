#!/usr/bin/env bash
# Says what the file system of E2E_DIR (or of the current folder) can do, as
# the end-to-end cases find it out: a line "CAPABILITY: yes" or "CAPABILITY:
# no, WHY" for each one that a case may need.
set -u
aside=$(mktemp -d -p "${E2E_DIR:-.}") || exit 1
trap 'rm -rf "$aside"' EXIT
# So that the ordinary user can reach it, where the file system has modes.
chmod 755 "$aside" 2>/dev/null
cd "$aside" || exit 1
source "$(dirname "$0")/lib.sh"
for what in owners modes read_only symlinks hard_links fifos acls xattrs \
  case_sensitive_names case_insensitive_names byte_range_locks second_user; do
  if why=$(needs "$what"); then
    echo "$what: yes"
  else
    echo "$what: no, ${why#*): }"
  fi
done
