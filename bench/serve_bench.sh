#!/usr/bin/env bash
# `make bench-serve`: requests per second and p50/p99 latency of `kivsig serve` for issuing and
# checking at 1, 16 and 64 keep-alive connections (wrk, one load thread, 5 s a run, on
# 127.0.0.1), beside the library's own one-thread loaded-key check throughput measured in the same
# run (before and after the HTTP runs; their mean is the reference), then the goal lines:
#   service check throughput at 16 connections >= 0.6 x the library's one-thread figure
#   check p99 at 16 connections < 10 ms
# Every answer is held to status 200 and its expected content; a wrong answer or a socket error
# makes the script exit 1. A goal NOT MET is reported, not an error.
#   usage: serve_bench.sh KIVSIG_TOOL KIVSIG_SERVE_REFERENCE WORK_DIR
set -uo pipefail
tool=$(realpath "${1:?kivsig program}")
reference=$(realpath "${2:?reference program}")
work=${3:?work folder}
lua=$(realpath "$(dirname "$0")/../tests/serve/wrk_post.lua")
seconds=${SERVE_BENCH_SECONDS:-5}
rm -rf "$work"
mkdir -p "$work"
cd "$work"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null' EXIT
failed=0

openssl ecparam -genkey -name prime256v1 -noout -out ec_key.pem 2>/dev/null
openssl ec -in ec_key.pem -pubout -out public.pem 2>/dev/null
"$tool" serve --listen 127.0.0.1:0 --private-key ec_key.pem --public-key public.pem \
  >serve.out 2>serve.err &
pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -nE 's|^kivsig serve: listening on http://127\.0\.0\.1:([0-9]+)/$|\1|p' serve.out)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the service did not start: $(cat serve.err)"; exit 1; }
curl -s -X POST "http://127.0.0.1:$port/v1/sigs" \
  -d '{"sdk_app_id": 1400001052, "identifier": "kelomar"}' |
  sed -nE 's/^\{"sig":"([^"]+)"\}$/\1/p' | tr -d '\n' >sig
[ -s sig ] || { echo "the service issued no sig"; exit 1; }
check_body="{\"sig\": \"$(cat sig)\", \"sdk_app_id\": 1400001052, \"identifier\": \"kelomar\"}"
issue_body='{"sdk_app_id": 1400001052, "identifier": "kelomar", "expire": 86400}'

library() {
  "$reference" public.pem sig 1400001052 kelomar 3 | sed -nE 's/^checks_per_second=([0-9]+).*/\1/p'
}

field() { sed -nE "s/.* $1=([0-9]+).*/\1/p; s/^RESULT $1=([0-9]+).*/\1/p" <<<"$2" | head -1; }

ref_before=$(library)
[ -n "$ref_before" ] || { echo "the reference run failed"; exit 1; }

declare -A rps p50 p99
printf '\n%-6s %11s %12s %10s %10s %9s\n' endpoint connections requests/s p50 p99 answers
for endpoint in issue check; do
  if [ $endpoint = issue ]; then
    path=/v1/sigs body=$issue_body expect='{"sig":"'
  else
    path=/v1/sigs/check body=$check_body expect='"valid":true'
  fi
  for c in 1 16 64; do
    out=$(KIVSIG_WRK_PATH=$path KIVSIG_WRK_BODY=$body KIVSIG_WRK_EXPECT=$expect \
      wrk -t1 -c"$c" -d"${seconds}s" --timeout 10s -s "$lua" "http://127.0.0.1:$port" 2>&1)
    r=$(grep '^RESULT ' <<<"$out")
    if [ -z "$r" ]; then
      echo "wrk failed: $out"
      failed=1
      continue
    fi
    answered=$(field answered "$r")
    rate=$(awk -v n="$answered" -v us="$(field duration_us "$r")" 'BEGIN { printf "%.0f", n / (us / 1e6) }')
    rps[$endpoint$c]=$rate
    p50[$endpoint$c]=$(field p50_us "$r")
    p99[$endpoint$c]=$(field p99_us "$r")
    printf '%-6s %11d %12d %8.2fms %8.2fms %9d\n' "$endpoint" "$c" "$rate" \
      "$(awk -v u="${p50[$endpoint$c]}" 'BEGIN { print u / 1000 }')" \
      "$(awk -v u="${p99[$endpoint$c]}" 'BEGIN { print u / 1000 }')" "$answered"
    errors=0
    for e in bad connect_errors read_errors write_errors timeouts status_errors; do
      errors=$((errors + $(field "$e" "$r")))
    done
    if [ "$errors" -ne 0 ]; then
      echo "FAILED: wrong answers or socket errors: $r"
      failed=1
    fi
  done
done

ref_after=$(library)
[ -n "$ref_after" ] || { echo "the reference run failed"; exit 1; }
ref=$(((ref_before + ref_after) / 2))
printf '\nlibrary, one thread, loaded key: %d checks/s (%d before the HTTP runs, %d after)\n' \
  "$ref" "$ref_before" "$ref_after"

verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT MET"; fi; }
ratio=$(awk -v a="${rps[check16]:-0}" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')
met=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.6) ? 1 : 0 }')
printf 'goal: service check at 16 connections >= 0.6 x library one-thread check: %d/s = %s x: %s\n' \
  "${rps[check16]:-0}" "$ratio" "$(verdict "$met")"
p99ms=$(awk -v u="${p99[check16]:-99999999}" 'BEGIN { printf "%.2f", u / 1000 }')
met=$(awk -v m="$p99ms" 'BEGIN { print (m < 10) ? 1 : 0 }')
printf 'goal: check p99 at 16 connections < 10 ms: %s ms: %s\n' "$p99ms" "$(verdict "$met")"

kill -TERM "$pid"
wait "$pid" || { echo "the service exited with status $? on SIGTERM"; failed=1; }
pid=""
exit $failed
