#!/bin/bash
# copy_program.sh PROGRAM ROOT - copies PROGRAM into ROOT/bin, and the shared
# libraries it loads, at the paths it loads them from, so that it runs in a
# guest whose root is ROOT.
set -euo pipefail
program=$1 root=$2
mkdir -p "$root/bin"
cp "$program" "$root/bin/"
for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
