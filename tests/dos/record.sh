#!/usr/bin/env bash
# record.sh [ARG...]: stands in for the program in an end-to-end case, so
# that the case's runs can be made again under DOS. It keeps the folder as it
# is as a new step of the case (in DOS_STEPS), runs the Linux program
# (DOS_LINUX_PROGRAM) in its place with the same arguments, and keeps what
# that printed and left as what the step is to give.
set -u
source "$(dirname "$0")/lib.sh"
new_step
keep_input "$@"
"$DOS_LINUX_PROGRAM" "$@" >"$step/stdout" 2>"$step/stderr"
status=$?
echo "$status" >"$step/status"
cp -a . "$step/after"
read_only_files . >"$step/after.attrib"
cat "$step/stdout"
cat "$step/stderr" >&2
exit "$status"
