#!/usr/bin/env bash
# Runs the Windows build of add-quorvant, named by ADD_QUORVANT_EXE, under Wine.
exec wine "$ADD_QUORVANT_EXE" "$@"
