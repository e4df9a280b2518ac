#!/usr/bin/env bash
# scripts/credentials.py and the README's openssl line give the credentials
# the relay derives: a fixed vector (the one tests/relay/credentials_test.cpp
# checks against the relay's own function), the README line run as printed
# with a fixed clock, the secret from a file, and no secret at all.
# Usage: tests/scripts/credentials_test.sh REPOSITORY
set -uo pipefail
repo=$1
script="$repo/scripts/credentials.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect_eq() { # description, actual, expected
    if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: got [$2], want [$3]" >&2; failures=$((failures + 1)); fi
}

expect_eq "fixed vector" "$(ZJO_RELAY_SECRET=shared-secret /usr/bin/python3 "$script" --expiry 1700000000 --name alice)" \
    "username: 1700000000:alice
password: iyZkHzHakdkQ4e1C19e4QYZVluU="

# The README's line, as printed, under a clock that says 1797861511.
line=$(grep -F 'openssl dgst -sha1 -hmac' "$repo/README.md" | sed 's/^    //')
[ -n "$line" ] || { echo "FAIL no openssl line in README.md" >&2; exit 1; }
mkdir "$work/bin"
printf '#!/bin/sh\necho 1797861511\n' >"$work/bin/date"
chmod +x "$work/bin/date"
readme=$(PATH="$work/bin:$PATH" bash -c "$line")
expect_eq "the README's openssl line" "$readme" \
    "$(ZJO_RELAY_SECRET='the shared secret' /usr/bin/python3 "$script" --expiry 1797947911 --name test)"

printf 'shared-secret\n' >"$work/secret"
expect_eq "the secret from a file, its line break dropped" \
    "$(ZJO_RELAY_SECRET= /usr/bin/python3 "$script" --secret-file "$work/secret" --expiry 1700000000 --name alice)" \
    "username: 1700000000:alice
password: iyZkHzHakdkQ4e1C19e4QYZVluU="

# --valid counts from now: the expiry lies a day ahead, give or take the run.
now=$(date +%s)
expiry=$(ZJO_RELAY_SECRET=s /usr/bin/python3 "$script" | sed -n 's/^username: \([0-9]*\):test$/\1/p')
if [ -n "$expiry" ] && [ "$expiry" -ge $((now + 86400)) ] && [ "$expiry" -le $((now + 86400 + 600)) ]; then
    echo "ok   a day from now by default"
else
    echo "FAIL default expiry: [$expiry], now $now" >&2; failures=$((failures + 1))
fi

ZJO_RELAY_SECRET= /usr/bin/python3 "$script" >"$work/out" 2>"$work/err"
expect_eq "no secret: status" "$?" 2
expect_eq "no secret: nothing printed" "$(cat "$work/out")" ""

[ "$failures" -eq 0 ] || { echo "credentials_test: $failures check(s) failed" >&2; exit 1; }
echo "credentials_test: all checks passed"
