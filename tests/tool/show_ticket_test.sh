#!/usr/bin/env bash
# Drives the demo helper show_ticket: it prints the document of a sig the kivsig tool issued, and
# reads its input as the tool does, with one read of at most 1024 bytes, so an endless or long
# input ends in "sig too long for a token-form sig".
#   usage: show_ticket_test.sh path/to/kivsig path/to/show_ticket
set -uo pipefail

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 path/to/kivsig path/to/show_ticket" >&2
  exit 2
fi
TOOL=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
SHOW=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 2

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# show NAME FILE STATUS TEXT: show_ticket FILE ends within 10 seconds with STATUS and prints exactly
# TEXT (KIV.time and KIV.sig values replaced by T and S before comparing).
show() {
  local status=0
  timeout 10 "$SHOW" "$2" >out 2>err || status=$?
  printf '%s' "$4" >want
  sed -E -e 's/^(   "KIV\.time" : ")[0-9]+(",?)$/\1T\2/' \
    -e 's/^(   "KIV\.sig" : ")[A-Za-z0-9+\/=]+(",?)$/\1S\2/' out >got
  if [ "$status" -ne "$3" ]; then fail "$1: exit status $status, want $3"; fi
  if ! cmp -s want got; then
    fail "$1: standard output differs"
    diff -u want got | sed 's/^/    /'
  fi
  if [ -s err ]; then fail "$1: standard error: $(cat err)"; fi
}

if ! { openssl ecparam -genkey -name prime256v1 -out ec_key.pem &&
  "$TOOL" gen ec_key.pem sig 1400001052 kelomar | grep -qx 'generate sig ok'; } 2>/dev/null; then
  echo "cannot make a key and a sig"
  exit 2
fi

document='{
   "KIV.account_type" : "0",
   "KIV.appid_at_3rd" : "0",
   "KIV.expire_after" : "15552000",
   "KIV.identifier" : "kelomar",
   "KIV.sdk_appid" : "1400001052",
   "KIV.sig" : "S",
   "KIV.time" : "T",
   "KIV.version" : "201512300000"
}
'
show "a sig" sig 0 "$document"
{ cat sig; printf '%01200d' 0; } >sig_long
show "a sig followed by more bytes, 1024 in all read" sig_long 1 $'sig too long for a token-form sig\n'
show "/dev/zero" /dev/zero 1 $'sig too long for a token-form sig\n'
show "a missing file" missing 1 $'cannot open missing\n'
mkdir a_directory
show "a directory" a_directory 1 $'cannot read a_directory\n'

echo "$failures failures"
[ "$failures" -eq 0 ]
