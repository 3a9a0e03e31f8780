#!/usr/bin/env bash
# The manual page is man(7) roff that groff takes without a single warning.
set -u
warnings=$(groff -man -ww -z "$1" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
[ -z "$warnings" ] || { echo "groff warns: $warnings"; exit 1; }
