#!/usr/bin/env bash
# check.sh OUT CASE: holds what DOS did in each step of CASE (made by
# batch.sh in OUT) to what the step is to give: the status, the bytes printed,
# and the folder afterwards, name by name (DOS names ignore case), byte by
# byte and attribute by attribute. Ends with 77, a skip, when no step of the
# case can be made on DOS, and says why.
set -u
dir=$1/cases/$2
fail() {
  echo "FAIL: ${context:+$context: }$*" >&2
  exit 1
}
if [ -f "$dir/not-on-dos" ]; then
  echo "not on DOS: $(cat "$dir/not-on-dos")"
  exit 77
fi
[ -f "$dir/recorded" ] || fail "the case was not recorded"
[ "$(cat "$dir/recorded")" = 0 ] || fail "the case failed while it was recorded: $(cat "$dir/log")"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# lower_names TREE COPY: COPY is TREE with every name in small letters.
lower_names() {
  local path name
  cp -a "$1" "$2"
  find "$2" -mindepth 1 -depth -print0 | while IFS= read -r -d '' path; do
    name=${path##*/}
    [ "$name" = "${name,,}" ] || mv "$path" "${path%/*}/${name,,}"
  done
}

# listing TREE ATTRIB: each name in TREE, in small letters, its kind and its
# DOS attributes.
listing() {
  (cd "$2" && find . -mindepth 1 -printf '%y %P\n' | LC_ALL=C sort) >"$scratch/kinds"
  tr A-Z a-z <"$1" | while read -r letters path; do
    echo "$path $(grep -o . <<<"$letters" | LC_ALL=C sort | tr -d '\n')"
  done | LC_ALL=C sort >"$scratch/attributes"
  LC_ALL=C join -1 2 -a 1 -e - -o 0,1.1,2.2 "$scratch/kinds" "$scratch/attributes"
}

steps=0
for step in "$dir"/steps/*/; do
  step=${step%/}
  context="run ${step##*/}"
  if [ -f "$step/not-on-dos" ]; then
    echo "$context is not made on DOS: $(cat "$step/not-on-dos")"
    continue
  fi
  steps=$((steps + 1))
  [ -d "$step/dos" ] || fail "DOS did not make this run"
  [ "$(cat "$step/dos/status")" = "$(cat "$step/status")" ] ||
    fail "status $(cat "$step/dos/status"), expected $(cat "$step/status"); printed: $(cat "$step/dos/stdout")"
  cmp -s "$step/stdout" "$step/dos/stdout" ||
    fail "printed $(od -c "$step/dos/stdout" | head -5), expected $(od -c "$step/stdout" | head -5)"
  if [ -f "$step/dos/fsck.status" ] && [ "$(cat "$step/dos/fsck.status")" != 0 ]; then
    fail "fsck.vfat finds the disk damaged: $(cat "$step/dos/fsck")"
  fi
  lower_names "$step/after" "$scratch/want"
  lower_names "$step/dos/after" "$scratch/got"
  listing "$step/after.attrib" "$scratch/want" >"$scratch/want.list"
  listing "$step/dos/after.attrib" "$scratch/got" >"$scratch/got.list"
  diff "$scratch/want.list" "$scratch/got.list" >&2 ||
    fail "the folder afterwards differs (expected <, DOS >: name, kind, attributes)"
  diff -r "$scratch/want" "$scratch/got" >&2 || fail "the files afterwards differ"
  rm -rf "$scratch/want" "$scratch/got"
done
if [ "$steps" = 0 ]; then
  echo "no run of this case can be made on DOS"
  exit 77
fi
echo "$steps runs as expected under DOS"
