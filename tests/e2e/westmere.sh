#!/usr/bin/env bash
# Runs add-quorvant, named by ADD_QUORVANT_EXE, as a processor without AVX2
# (a Westmere) would, under qemu-user: the program then scans by SSE2.
exec qemu-x86_64 -cpu Westmere "$ADD_QUORVANT_EXE" "$@"
