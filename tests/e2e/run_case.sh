#!/usr/bin/env bash
# Runs one end-to-end case: run_case.sh PROGRAM FILE CASE. The case runs in a
# fresh empty directory; what the program prints goes to a folder beside it.
set -u
prog=$(realpath "$1")
root=$(mktemp -d)
trap 'chmod -R u+rwx "$root" 2>/dev/null; rm -rf "$root"' EXIT
mkdir "$root/d" "$root/out"
chmod 755 "$root"
out=$root/out
cd "$root/d" || exit 1
source "$(dirname "$0")/lib.sh"
source "$2"
"$3"
