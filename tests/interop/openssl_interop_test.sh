#!/usr/bin/env bash
# A sig issued by the kivsig tool, taken apart with standard tools only: the token alphabet mapped
# back to standard base64 (tr, base64), the zlib stream inflated (gzip, behind a gzip header), and
# the signature verified over the rebuilt serial text with `openssl dgst`.
#   usage: openssl_interop_test.sh KIVSIG_TOOL
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
  echo "FAIL: $*"
  exit 1
}

openssl ecparam -genkey -name prime256v1 -out ec_key.pem 2>/dev/null
openssl ec -in ec_key.pem -pubout -out public.pem 2>/dev/null
"$tool" gen ec_key.pem sig 1400001052 kelomar >gen.out
grep -qx "generate sig ok" gen.out || fail "gen printed: $(cat gen.out)"

# Token text to zlib bytes.
tr '*_-' '+=/' <sig | base64 -d >packed
[ "$(head -c 2 packed | od -An -tx1 | tr -d ' ')" = "789c" ] || fail "not a default-level zlib stream"
# zlib bytes to the document: a gzip header in front of the deflate data; gzip then complains about
# the missing gzip trailer, after writing everything it inflated.
{ printf '\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03'; tail -c +3 packed; } | gzip -dc >document 2>/dev/null || true

member() { sed -nE "s/^   \"KIV\\.$1\" : \"(.*)\",?\$/\\1/p" document; }
lines=$(wc -l <document)
[ "$lines" -eq 10 ] || fail "document has $lines lines: $(cat document)"
# expect_member NAME VALUE: the document's member KIV.NAME holds VALUE.
expect_member() {
  [ "$(member "$1")" = "$2" ] || fail "KIV.$1 is '$(member "$1")', want '$2'"
}
expect_member identifier kelomar
expect_member sdk_appid 1400001052
expect_member expire_after 15552000
expect_member version 201512300000
expect_member appid_at_3rd 0
expect_member account_type 0
issued=$(member time)
now=$(date +%s)
if ! [[ $issued =~ ^[0-9]+$ ]] || [ $((now - issued)) -gt 60 ] || [ $((issued - now)) -gt 60 ]; then
  fail "KIV.time '$issued' is not within a minute of now ($now)"
fi

printf 'KIV.appid_at_3rd:%s\nKIV.account_type:%s\nKIV.identifier:%s\nKIV.sdk_appid:%s\nKIV.time:%s\nKIV.expire_after:%s\n' \
  "$(member appid_at_3rd)" "$(member account_type)" "$(member identifier)" "$(member sdk_appid)" \
  "$(member time)" "$(member expire_after)" >serial
member sig | base64 -d >signature
openssl dgst -sha256 -verify public.pem -signature signature serial ||
  fail "the signature does not verify over the rebuilt serial text"

# And a changed serial text does not verify.
sed 's/kelomar/kelomaR/' serial >forged
if openssl dgst -sha256 -verify public.pem -signature signature forged >/dev/null; then
  fail "a changed serial text verified"
fi
echo "interop ok"
