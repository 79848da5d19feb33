#!/bin/sh
# Prints how many compile jobs fit: all cores, fewer when memory is short (the
# heaviest units take up to 2 GB each).
jobs=$(nproc)
by_memory=$(awk '/MemAvailable/ {print int($2 / 2097152)}' /proc/meminfo)
[ "$by_memory" -ge 1 ] && [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
echo "$jobs"
