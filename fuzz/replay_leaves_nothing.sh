#!/bin/sh
# Runs a replay (its program and inputs as arguments) and fails when it left
# its scratch directory, named for its pid, in /dev/shm or /tmp.
"$@" &
pid=$!
wait "$pid" || exit 1
for dir in /dev/shm /tmp; do
  for left in "$dir"/tl-*-fuzz-"$pid"; do
    if [ -e "$left" ]; then
      echo "the replay left $left"
      exit 1
    fi
  done
done
