#!/usr/bin/env bash
# tests/netns-run keeps a test away from a running kit: with servers holding
# 8723-8725 (as a daemon of `make run` does), a command run through it finds
# those ports free, can use them itself, and leaves the servers alone; run
# without the right to make namespaces it says so and exits 77 (a skip).
# Usage: netns_isolation_test.sh NETNS_RUN (itself run through NETNS_RUN, so
# the servers below live in a namespace of their own too).
set -euo pipefail
netns_run=${1:?path of netns-run}

pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT

answers() {
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1/"
}

serve() {
  python3 -m http.server "$1" --bind 127.0.0.1 >/dev/null 2>&1 &
  pids+=($!)
}

for port in 8723 8724 8725; do
  serve "$port"
done
for port in 8723 8724 8725; do
  for _ in $(seq 100); do
    answers "$port" && break
    sleep 0.1
  done
  answers "$port" || { echo "the server on $port never answered" >&2; exit 1; }
done

# Inside: the ports are free, and loopback works for the test's own servers.
"$netns_run" bash -c '
  set -euo pipefail
  for port in 8723 8724 8725; do
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then
      echo "port $port answered inside the namespace" >&2
      exit 1
    fi
  done
  python3 -m http.server 8724 --bind 127.0.0.1 >/dev/null 2>&1 &
  pid=$!
  trap "kill $pid" EXIT
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 2 http://127.0.0.1:8724/ && exit 0
    sleep 0.1
  done
  echo "a server of its own on 8724 never answered inside the namespace" >&2
  exit 1
'

# Outside again: the running kit was not disturbed.
for port in 8723 8724 8725; do
  answers "$port" || { echo "port $port stopped answering outside" >&2; exit 1; }
done

# Without the right to make namespaces: a skip with its reason. A copy of
# the wrapper, as the source tree may lie where that user cannot read.
copy=$(mktemp -d)
trap 'cleanup; rm -rf "$copy"' EXIT
chmod 0755 "$copy"
cp "$netns_run" "$copy/netns-run"
chmod 0755 "$copy/netns-run"
set +e
msg=$(cd / && setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/netns-run" true 2>&1)
rc=$?
set -e
[ "$rc" -eq 77 ] || { echo "unprivileged run exited $rc, not 77: $msg" >&2; exit 1; }
case "$msg" in
  SKIPPED:*"private network namespace"*) ;;
  *) echo "unclear skip message: $msg" >&2; exit 1 ;;
esac
# A GoogleTest listing runs anyway, so the cases are still discovered.
listed=$(cd / && setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/netns-run" echo listed --gtest_list_tests)
[ "$listed" = "listed --gtest_list_tests" ] || { echo "listing not passed through: $listed" >&2; exit 1; }
echo "ok"
