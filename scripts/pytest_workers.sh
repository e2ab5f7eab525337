#!/usr/bin/env bash
# How many pytest processes the one-process Python tests are spread over: twice the cores
# this process may use (many tests wait for child processes), at most 8.
cores="$(nproc)"
workers=$((2 * cores))
[ "$workers" -le 8 ] || workers=8
echo "$workers"
