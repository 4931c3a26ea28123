#!/usr/bin/env bash
# Runs refresh_farm beside Newsboat (the peer, when installed) on one local farm per validator
# mode: with ETag/Last-Modified (the second pass gets 304s) and without (it gets every body again).
#   bench/refresh_farm_compare.sh [--feeds N] [--items M] [--delay-ms D] [--no-peer] [--build DIR]
#                                 [--icon-feeds N]
# Then it refreshes N feeds (35) without icons whose sites are dead, once by DNS, once refused.
# Prints one line per program and mode; the peer's wall times and peak RSS come from /usr/bin/time.
set -euo pipefail

feeds=200 items=50 delay=20 peer=1 icon_feeds=35
build="$(cd "$(dirname "$0")/.." && pwd)/build/release"
while [ $# -gt 0 ]; do
  case "$1" in
    --feeds) feeds=$2; shift 2 ;;
    --items) items=$2; shift 2 ;;
    --delay-ms) delay=$2; shift 2 ;;
    --no-peer) peer=0; shift ;;
    --build) build=$2; shift 2 ;;
    --icon-feeds) icon_feeds=$2; shift 2 ;;
    *) echo "usage: $0 [--feeds N] [--items M] [--delay-ms D] [--no-peer] [--build DIR] [--icon-feeds N]" >&2; exit 2 ;;
  esac
done
server="$build/bench/refresh_farm_server"
bench="$build/bench/refresh_farm"
for program in "$server" "$bench"; do
  [ -x "$program" ] || { echo "missing $program: build the release configuration first" >&2; exit 1; }
done
if [ "$peer" = 1 ] && ! command -v newsboat >/dev/null; then
  echo "newsboat is not installed: skipping the peer (apt-get install newsboat to compare)"
  peer=0
fi
if [ "$peer" = 1 ] && [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing: skipping the peer"
  peer=0
fi

work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

start_server() {  # $1: extra flag for the server, or nothing
  rm -f "$work/ready" "$work/urls"
  "$server" --urls "$work/urls" --feeds "$feeds" --items "$items" --delay-ms "$delay" $1 \
    >"$work/ready" &
  server_pid=$!
  local deadline=$((SECONDS + 60))
  until grep -q '^ready' "$work/ready" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { echo "the farm server ended early" >&2; exit 1; }
    [ $SECONDS -lt $deadline ] || { echo "the farm server did not get ready" >&2; exit 1; }
    sleep 0.05
  done
}

# One Newsboat reload, timed: prints "seconds peak_rss_mb".
peer_reload() {
  /usr/bin/time -f '%e %M' -o "$work/peer_time" \
    env HOME="$work/peer_home" newsboat -u "$work/urls" -c "$work/peer/cache.db" \
    -C "$work/peer/config" -x reload >/dev/null 2>"$work/peer/stderr" || {
    echo "newsboat failed:" >&2; cat "$work/peer/stderr" >&2; exit 1; }
  awk '{ printf "%.3f %.1f", $1, $2 / 1024 }' "$work/peer_time"
}

echo "farm: $feeds feeds x $items items, ${delay} ms per request"
for mode in etag plain; do
  flag=
  [ "$mode" = plain ] && flag=--no-validators
  start_server "$flag"
  if ! out=$("$bench" "$work/urls" --split 2>"$work/bench_stderr"); then
    echo "[$mode] refresh_farm failed:" >&2; cat "$work/bench_stderr" >&2; exit 1
  fi
  echo "[$mode] tessaloom: $(echo "$out" | tr '\n' ' ')"
  sed "s/^/[$mode]   /" "$work/bench_stderr"
  if [ "$peer" = 1 ]; then
    rm -rf "$work/peer" "$work/peer_home"
    mkdir -p "$work/peer" "$work/peer_home"
    printf 'reload-threads 8\n' >"$work/peer/config"
    read -r cold_s cold_rss <<<"$(peer_reload)"
    read -r second_s second_rss <<<"$(peer_reload)"
    rss=$(awk -v a="$cold_rss" -v b="$second_rss" 'BEGIN { print (a > b ? a : b) }')
    echo "[$mode] newsboat:  cold_s=$cold_s second_s=$second_s peak_rss_mb=$rss"
  fi
  stop_server
done

# Feeds without icons whose channel links name dead sites: hosts DNS does not know against a
# port that refuses. Each cold refresh searches its site's icon; both should cost alike.
full_feeds=$feeds full_items=$items
feeds=$icon_feeds items=5
for site in "http://farm-site-%N.invalid" "http://127.0.0.1:1"; do
  start_server "--site-origin $site"
  if ! out=$("$bench" "$work/urls" --find-icons 2>"$work/bench_stderr"); then
    echo "[icons $site] refresh_farm failed:" >&2; cat "$work/bench_stderr" >&2; exit 1
  fi
  echo "[icons $site] tessaloom ($feeds feeds): $(echo "$out" | tr '\n' ' ')"
  stop_server
done
feeds=$full_feeds items=$full_items
