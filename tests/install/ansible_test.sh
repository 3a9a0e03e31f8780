#!/usr/bin/env bash
# The Ansible example, run by ansible-playbook on this machine over a local
# connection: the first run reports the task changed, the second ok, and on a
# read-only list the play fails with the program's message.
#   ansible_test.sh PROGRAM SOURCE_DIR
set -u
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v ansible-playbook >/dev/null ||
  { echo "SKIP: ansible-playbook is not installed (Debian: apt-get install ansible-core)"; exit 77; }
prog=$(realpath "$1")
src=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/list" "$scratch/home"
cp "$src/examples/execauto.yqb" "$scratch/list/" || exit 1

# play: runs the example on localhost, keeping its output and status.
play() {
  HOME=$scratch/home ANSIBLE_NOCOLOR=1 ANSIBLE_LOCAL_TEMP=$scratch/home/tmp \
    ANSIBLE_REMOTE_TEMP=$scratch/home/remote-tmp \
    ansible-playbook -i localhost, -c local -e ansible_python_interpreter="$(command -v python3)" \
    -e list_folder="$scratch/list" -e add_quorvant="$prog" \
    "$src/examples/ansible/add-quorvant.yml" >"$scratch/out" 2>&1
  status=$?
}
# recap CHANGED FAILED: the play's recap for localhost says so.
recap() {
  grep -Eq "^localhost +: ok=[0-9]+ +changed=$1 +unreachable=0 +failed=$2 " "$scratch/out" ||
    fail "expected changed=$1 failed=$2: $(cat "$scratch/out")"
}

play
[ "$status" = 0 ] || fail "the first run failed: $(cat "$scratch/out")"
recap 1 0
grep -q '^changed: \[localhost\]' "$scratch/out" || fail "the entry was not reported changed: $(cat "$scratch/out")"
head -c 22 "$scratch/list/execauto.yqb" | cmp -s - <(printf 'QUORVANT\r\nNON\r\n1\r\n\r\n\r\n') ||
  fail "the first run did not add the entry"
cp "$scratch/list/execauto.yqb" "$scratch/added"

play
[ "$status" = 0 ] || fail "the second run failed: $(cat "$scratch/out")"
recap 0 0
cmp -s "$scratch/added" "$scratch/list/execauto.yqb" || fail "the second run changed the list"

# A read-only list (owner-write bit clear, which counts for root too).
rm "$scratch/list/execauto.yqb"
printf 'OTHER\r\n' >"$scratch/list/execauto.yqb"
chmod a-w "$scratch/list/execauto.yqb"
play
[ "$status" != 0 ] || fail "the play passed on a read-only list: $(cat "$scratch/out")"
recap 0 1
grep -q '"msg": "Can'"'"'t replace EXECAUTO.YQB."' "$scratch/out" ||
  fail "the play did not fail with the program's message: $(cat "$scratch/out")"
[ "$(cat "$scratch/list/execauto.yqb")" = $'OTHER\r' ] || fail "the read-only list has changed"
