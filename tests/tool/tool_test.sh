#!/usr/bin/env bash
# Drives the kivsig console tool as a process and compares its exit status, its standard output
# line for line, its (always empty) standard error and the sig files it leaves behind.
#   usage: tool_test.sh path/to/kivsig
set -uo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 path/to/kivsig" >&2
  exit 2
fi
TOOL=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 2

failures=0
checks=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGS...: runs the tool; leaves the exit status in $status, stdout in $T/out, stderr in $T/err.
run() {
  status=0
  "$TOOL" "$@" >"$T/out" 2>"$T/err" || status=$?
}

# expect NAME STATUS TEXT: the last run exited with STATUS, printed exactly TEXT on standard output
# (KIV.time values replaced by T before comparing) and nothing on standard error.
expect() {
  local name=$1 want_status=$2 want_text=$3
  checks=$((checks + 1))
  printf '%s' "$want_text" >"$T/want"
  sed -E 's/^KIV\.time:[0-9]+$/KIV.time:T/' "$T/out" >"$T/got"
  if [ "$status" -ne "$want_status" ]; then
    fail "$name: exit status $status, want $want_status"
  fi
  if ! cmp -s "$T/want" "$T/got"; then
    fail "$name: standard output differs"
    diff -u "$T/want" "$T/got" | sed 's/^/    /'
  fi
  if [ -s "$T/err" ]; then
    fail "$name: standard error is not empty:"
    sed 's/^/    /' "$T/err"
  fi
}

# expect_file NAME PATH TEXT: the file at PATH holds exactly TEXT.
expect_file() {
  checks=$((checks + 1))
  if [ ! -f "$2" ]; then
    fail "$1: $2 is missing"
  elif [ "$(cat "$2"; echo x)" != "${3}x" ]; then
    fail "$1: $2 holds '$(cat "$2")', want '$3'"
  fi
}

# expect_no_file NAME PATH: nothing exists at PATH.
expect_no_file() {
  checks=$((checks + 1))
  if [ -e "$2" ]; then fail "$1: $2 was created"; fi
}

# expect_init_time_now NAME: the last run printed "verify sig ok" and an expire line of 15552000
# whose init time lies within a few seconds of now.
expect_init_time_now() {
  checks=$((checks + 1))
  local now init
  now=$(date +%s)
  init=$(sed -nE 's/^expire 15552000 init time ([0-9]+)$/\1/p' "$T/out")
  if [ -z "$init" ]; then
    fail "$1: no line 'expire 15552000 init time T' in: $(cat "$T/out")"
  elif [ $((now - init)) -gt 10 ] || [ $((init - now)) -gt 10 ]; then
    fail "$1: init time $init is not close to now ($now)"
  fi
}

ok_lines() { printf 'verify sig ok\nexpire 15552000 init time %s\n' "$1"; }

# --- keys: a throwaway P-256 pair and a second public key that does not match ----------------
if ! { openssl ecparam -genkey -name prime256v1 -out ec_key.pem &&
  openssl ec -in ec_key.pem -pubout -out public.pem &&
  openssl ecparam -genkey -name prime256v1 -out other_key.pem &&
  openssl ec -in other_key.pem -pubout -out other_public.pem; } 2>/dev/null; then
  echo "cannot make keys with the openssl command"
  exit 2
fi
mkdir a_directory

# --- usage ---------------------------------------------------------------------------------
usage=$(printf 'current version: 201512300000\nUsage:\n\tget sig: %s gen pri_key_file sig_file sdkappid identifier\n\tget sig e.g.: %s gen ec_key.pem sig 1400001052 kelomar\n\tverify sig: %s verify pub_key_file sig_file sdkappid identifier\n\tverify sig e.g.: %s verify public.pem sig 1400001052 kelomar\nx' \
  "$TOOL" "$TOOL" "$TOOL" "$TOOL")
usage=${usage%x}

run
expect "no arguments" 255 "$usage"
run gen ec_key.pem sig 1400001052
expect "four arguments" 255 "$usage"
run gen ec_key.pem sig 1400001052 kelomar extra
expect "six arguments" 255 "$usage"
for word in Gen GEN generate gen2 Verify VERIFY ""; do
  run "$word" ec_key.pem sig 1400001052 kelomar
  expect "command word '$word'" 255 "$usage"
done
expect_no_file "usage writes no sig file" sig

# --- gen failures ----------------------------------------------------------------------------
run gen missing.pem sig 1400001052 kelomar
expect "gen, missing key file" 0 $'open file missing.pem failed\ncmd gen return -1\n'
expect_no_file "gen, missing key file" sig

run gen a_directory sig 1400001052 kelomar
expect "gen, key file unreadable" 0 $'read file a_directory failed\ncmd gen return -2\n'
expect_no_file "gen, key file unreadable" sig

serial=$'KIV.appid_at_3rd:0\nKIV.account_type:0\nKIV.identifier:kelomar\nKIV.sdk_appid:1400001052\nKIV.time:T\nKIV.expire_after:15552000\n'
: >empty.pem
printf 'old content' >sig_kept
run gen empty.pem sig_kept 1400001052 kelomar
expect "gen, empty key file" 0 "2
error msg: ${serial}get_licence err code:-1
 return -2
cmd gen return -3
"
expect_file "gen, failed issue keeps the sig file" sig_kept "old content"

run gen public.pem sig_kept 1400001052 kelomar
expect "gen, public key as private key" 0 "2
error msg: ${serial}get_licence err code:-1
 return -2
cmd gen return -3
"
expect_file "gen, public key as private key keeps the sig file" sig_kept "old content"

run gen ec_key.pem no_such_dir/sig 1400001052 kelomar
expect "gen, sig file cannot be opened" 0 $'open file no_such_dir/sigfailed\ncmd gen return -4\n'

if [ -c /dev/full ] && [ -w /dev/full ]; then
  run gen ec_key.pem /dev/full 1400001052 kelomar
  expect "gen, sig write fails" 0 $'write sig content failed\ncmd gen return -5\n'
fi

# A write that fails after the sig file was opened leaves it emptied: with a file size limit of 0
# (and SIGXFSZ ignored) the write fails with EFBIG. Standard output goes through a pipe, which the
# limit does not cover.
printf 'old content' >sig_emptied
status=0
(
  trap '' XFSZ
  ulimit -f 0
  exec "$TOOL" gen ec_key.pem sig_emptied 1400001052 kelomar 2>"$T/err"
) | cat >"$T/out" || status=$?
expect "gen, sig write fails after opening" 0 $'write sig content failed\ncmd gen return -5\n'
expect_file "gen, a failed write empties the sig file" sig_emptied ""

# --- gen and verify round trip ---------------------------------------------------------------
run gen ec_key.pem sig 1400001052 kelomar
expect "gen" 0 $'generate sig ok\n'
checks=$((checks + 1))
if ! grep -qE '^eJ[A-Za-z0-9*-]*_{0,2}$' sig || [ $(($(wc -c <sig) % 4)) -ne 0 ] ||
  [ "$(wc -l <sig)" -ne 0 ]; then
  fail "gen: the sig file is not one token-form sig without a line end: $(cat sig)"
fi
printf 'old content that is longer than any sig could be, so a truncation shows: %01200d' 0 >sig_over
run gen ec_key.pem sig_over 1400001052 kelomar
expect "gen over an existing sig file" 0 $'generate sig ok\n'
checks=$((checks + 1))
if grep -q 'old content' sig_over; then fail "gen over an existing sig file: it was not truncated"; fi

run verify public.pem sig 1400001052 kelomar
init=$(sed -nE 's/^expire 15552000 init time ([0-9]+)$/\1/p' "$T/out")
expect "verify" 0 "$(ok_lines "$init")
"
expect_init_time_now "verify"

# --- closed standard descriptors -------------------------------------------------------------
# A sig file opened while descriptor 1 is closed would take its number and also receive
# "generate sig ok"; the tool holds closed standard descriptors on /dev/null before opening files.
# expect_sig_only NAME PATH: the file at PATH holds one token-form sig, without a line end, that
# verifies for 1400001052 and kelomar.
expect_sig_only() {
  checks=$((checks + 1))
  if ! grep -qE '^eJ[A-Za-z0-9*-]*_{0,2}$' "$2" || [ $(($(wc -c <"$2") % 4)) -ne 0 ] ||
    [ "$(wc -l <"$2")" -ne 0 ]; then
    fail "$1: $2 does not hold one token-form sig alone: $(cat "$2")"
  fi
  run verify public.pem "$2" 1400001052 kelomar
  expect_init_time_now "$1, verified"
}
status=0
"$TOOL" gen ec_key.pem sig_stdout_closed 1400001052 kelomar >&- 2>"$T/err" || status=$?
checks=$((checks + 1))
if [ "$status" -ne 0 ] || [ -s "$T/err" ]; then
  fail "gen with standard output closed: exit status $status, standard error '$(cat "$T/err")'"
fi
expect_sig_only "gen with standard output closed" sig_stdout_closed
status=0
"$TOOL" gen ec_key.pem sig_all_closed 1400001052 kelomar <&- >&- 2>&- || status=$?
checks=$((checks + 1))
if [ "$status" -ne 0 ]; then fail "gen with descriptors 0, 1 and 2 closed: exit status $status"; fi
expect_sig_only "gen with descriptors 0, 1 and 2 closed" sig_all_closed
# When /dev/null cannot be opened for writing (here a read-only file mounted over it, in a mount
# namespace of the test's own, which needs root), a closed descriptor cannot be held: the tool then
# does nothing and exits with 1. With all three open it runs as usual.
if unshare -m true 2>/dev/null; then
  : >"$T/null_stand_in"
  # without_null COMMAND...: runs COMMAND with a read-only empty file at /dev/null.
  without_null() {
    unshare -m bash -c 'mount --bind "$1" /dev/null && mount -o remount,ro,bind /dev/null &&
      shift && exec "$@"' _ "$T/null_stand_in" "$@"
  }
  status=0
  without_null "$TOOL" gen ec_key.pem sig_no_null 1400001052 kelomar >&- 2>"$T/err" || status=$?
  checks=$((checks + 1))
  if [ "$status" -ne 1 ] || [ -s "$T/err" ]; then
    fail "gen with standard output closed and no /dev/null: exit status $status, want 1;" \
      "standard error '$(cat "$T/err")'"
  fi
  expect_no_file "gen with standard output closed and no /dev/null" sig_no_null
  status=0
  without_null "$TOOL" gen ec_key.pem sig_no_null 1400001052 kelomar >"$T/out" 2>"$T/err" ||
    status=$?
  expect "gen with no /dev/null and descriptors 0, 1 and 2 open" 0 $'generate sig ok\n'
  expect_sig_only "gen with no /dev/null and descriptors 0, 1 and 2 open" sig_no_null
else
  echo "skipped: gen without /dev/null (unshare -m is not allowed here)"
fi

# --- verify failures -------------------------------------------------------------------------
run verify missing.pem missing_sig 1400001052 kelomar
expect "verify, both files missing" 0 $'open file missing_sig failed\ncmd verify return -1\n'
run verify public.pem a_directory 1400001052 kelomar
expect "verify, sig file unreadable" 0 $'read file a_directory failed\ncmd verify return -2\n'
run verify missing.pem sig 1400001052 kelomar
expect "verify, missing public key file" 0 $'open file missing.pem faild\ncmd verify return -3\n'
run verify a_directory sig 1400001052 kelomar
expect "verify, public key file unreadable" 0 $'read file a_directory failed\ncmd verify return -4\n'
run verify public.pem sig 1400001052 someone_else
expect "verify, another identifier" 0 \
  $'check sig faild: sig(kelomar) != req(someone_else)(identifier not match)\ncmd verify return -5\n'
run verify public.pem sig 1400001053 kelomar
expect "verify, another app id" 0 \
  $'check sig faild: sig(1400001052) != req(1400001053)(sdk_appid not match)\ncmd verify return -5\n'
run verify other_public.pem sig 1400001052 kelomar
expect "verify, another key" 0 $'check sig faild:  check_licence failed iRet:-2\ncmd verify return -5\n'
run verify public.pem empty.pem 1400001052 kelomar
expect "verify, empty sig file" 0 $'check sig faild: strSig empty\ncmd verify return -5\n'

# --- app id texts ----------------------------------------------------------------------------
# gen reads the app id like atoi (32-bit, clamped), verify by stream extraction (0 when it fails);
# the value each used shows in the app id mismatch text of verify.
run gen ec_key.pem sig_abc 1400001052abc kelomar
expect "gen, app id 1400001052abc" 0 $'generate sig ok\n'
run verify public.pem sig_abc 1400001052 kelomar
expect "gen, app id 1400001052abc reads 1400001052" 0 "$(ok_lines "$(sed -nE 's/^expire 15552000 init time ([0-9]+)$/\1/p' "$T/out")")
"
run verify public.pem sig_abc 1400001052abc kelomar
expect "verify, app id 1400001052abc" 0 "$(ok_lines "$(sed -nE 's/^expire 15552000 init time ([0-9]+)$/\1/p' "$T/out")")
"
expect_init_time_now "verify, app id 1400001052abc"

run gen ec_key.pem sig_max 4294967295 kelomar
expect "gen, app id 4294967295" 0 $'generate sig ok\n'
run verify public.pem sig_max 4294967295 kelomar
expect "app id 4294967295: gen 2147483647, verify 4294967295" 0 \
  $'check sig faild: sig(2147483647) != req(4294967295)(sdk_appid not match)\ncmd verify return -5\n'
run verify public.pem sig_max -1 kelomar
expect "verify, app id -1 reads 4294967295" 0 \
  $'check sig faild: sig(2147483647) != req(4294967295)(sdk_appid not match)\ncmd verify return -5\n'
run verify public.pem sig_max 4294967296 kelomar
expect "verify, app id above 32 bits reads 0" 0 \
  $'check sig faild: sig(2147483647) != req(0)(sdk_appid not match)\ncmd verify return -5\n'
run verify public.pem sig_max abc kelomar
expect "verify, app id without digits reads 0" 0 \
  $'check sig faild: sig(2147483647) != req(0)(sdk_appid not match)\ncmd verify return -5\n'
run verify public.pem sig_max ' +2147483647' kelomar
expect "verify, app id with blank and plus" 0 "$(ok_lines "$(sed -nE 's/^expire 15552000 init time ([0-9]+)$/\1/p' "$T/out")")
"

run gen ec_key.pem sig_neg -1 kelomar
run verify public.pem sig_neg 1 kelomar
expect "gen, app id -1 gives 4294967295" 0 \
  $'check sig faild: sig(4294967295) != req(1)(sdk_appid not match)\ncmd verify return -5\n'
run gen ec_key.pem sig_low -99999999999 kelomar
run verify public.pem sig_low 1 kelomar
expect "gen, app id below 32 bits clamps to -2147483648" 0 \
  $'check sig faild: sig(2147483648) != req(1)(sdk_appid not match)\ncmd verify return -5\n'
run gen ec_key.pem sig_none abc kelomar
run verify public.pem sig_none 1 kelomar
expect "gen, app id without digits gives 0" 0 \
  $'check sig faild: sig(0) != req(1)(sdk_appid not match)\ncmd verify return -5\n'

# --- the 1024-byte read ----------------------------------------------------------------------
# pad N: N bytes of comment lines, which the PEM reader skips before a key.
pad() {
  local n=$1 line
  line=$(printf '%079d' 0 | tr 0 '#')
  while [ "$n" -gt 80 ]; do
    printf '%s\n' "$line"
    n=$((n - 80))
  done
  if [ "$n" -gt 0 ]; then printf '%0*d' "$n" 0 | tr 0 '#' | sed 's/.$//'; echo; fi
}
key_size=$(wc -c <ec_key.pem)
# A key followed by trailing bytes, 1500 in all: a long file is no read failure.
{ cat ec_key.pem; pad $((1500 - key_size)); } >key_then_pad.pem
# The key ends exactly at byte 1024.
{ pad $((1024 - key_size)); cat ec_key.pem; pad $((1500 - 1024)); } >key_ends_at_1024.pem
# The same key, moved so that it ends past byte 1024.
{ pad $((1024 - key_size + 40)); cat ec_key.pem; pad $((1500 - 1024 - 40)); } >key_ends_past_1024.pem
# The key starts after byte 1024.
{ pad 1100; cat ec_key.pem; pad $((1500 - 1100 - key_size)); } >key_after_1024.pem
for f in key_then_pad key_ends_at_1024 key_ends_past_1024 key_after_1024; do
  checks=$((checks + 1))
  if [ "$(wc -c <$f.pem)" -ne 1500 ]; then fail "test set-up: $f.pem is not 1500 bytes"; fi
done
checks=$((checks + 1))
if [ "$(head -c 1024 key_ends_at_1024.pem | tail -c "$key_size")" != "$(cat ec_key.pem)" ]; then
  fail "test set-up: key_ends_at_1024.pem does not end its key at byte 1024"
fi

run gen key_then_pad.pem sig_pad 1400001052 kelomar
expect "gen, key then padding, 1500 bytes" 0 $'generate sig ok\n'
run gen key_ends_at_1024.pem sig_pad 1400001052 kelomar
expect "gen, key ending at byte 1024 of 1500" 0 $'generate sig ok\n'
run verify public.pem sig_pad 1400001052 kelomar
expect_init_time_now "verify after gen with a key ending at byte 1024"
for f in key_ends_past_1024 key_after_1024; do
  run gen $f.pem sig_kept 1400001052 kelomar
  expect "gen, $f: only the first 1024 bytes are read" 0 "2
error msg: ${serial}get_licence err code:-1
 return -2
cmd gen return -3
"
done
expect_file "gen, cut keys keep the sig file" sig_kept "old content"

# A sig file is cut at 1024 bytes too: the check sees a sig text of exactly 1024 bytes, which is
# too long for a token-form sig, and says so with its length.
{ cat sig; printf '%01500d' 0; } >sig_long
run verify public.pem sig_long 1400001052 kelomar
expect "verify, sig file of more than 1024 bytes" 0 \
  $'check sig faild:  base64_decode failed, data len:1024,iRet:-1\n\ncmd verify return -5\n'

echo "$checks checks, $failures failures"
[ "$failures" -eq 0 ]
