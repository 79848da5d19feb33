#!/bin/sh
# Prints how many compile jobs fit: all cores, fewer when memory is short. The
# heaviest jobs (test units, benchmarks and links, up to about 2.7 GB) take turns
# in a pool sized by memory (see CMakeLists.txt); the libraries' files take up to
# about 1.2 GB, most of them half that.
jobs=$(nproc)
by_memory=$(awk '/MemAvailable/ {print int($2 / 1363148)}' /proc/meminfo)
[ "$by_memory" -ge 1 ] && [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
echo "$jobs"
