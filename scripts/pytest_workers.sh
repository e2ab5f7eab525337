#!/usr/bin/env bash
# How many pytest processes the one-process Python tests are spread over: twice the cores
# this process may use, since many tests wait for child processes, or as many pytest
# processes per core as --per-core N says (instrumented code keeps its cores busy); at
# most 8.
per_core=2
if [ "${1:-}" = --per-core ]; then
    per_core="$2"
fi
workers=$((per_core * $(nproc)))
[ "$workers" -le 8 ] || workers=8
echo "$workers"
