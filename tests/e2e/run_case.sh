#!/usr/bin/env bash
# Runs one end-to-end case: run_case.sh PROGRAM FILE CASE. The case runs in a
# fresh empty directory, made in E2E_DIR when that names a folder (on_fs.sh
# names one on the file system under test), beside a folder $aside on the same
# file system for files that must be on it but not in the list's directory.
# What the program prints, and what a case keeps to compare, goes to a folder
# of the machine's own temporary space, so that the file system under test
# holds only what the case sets up.
set -u
prog=$(realpath "$1")
root=$(mktemp -d -p "${E2E_DIR:-${TMPDIR:-/tmp}}")
out=$(mktemp -d)
trap 'chmod -R u+rwx "$root" 2>/dev/null; rm -rf "$root" "$out"' EXIT
mkdir "$root/d" "$root/aside"
aside=$root/aside
# So that the ordinary user can reach the case's directory; a file system
# without modes has its own, which can_second_user tells.
chmod 755 "$root" 2>/dev/null
cd "$root/d" || exit 1
source "$(dirname "$0")/lib.sh"
source "$2"
"$3"
