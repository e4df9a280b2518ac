#!/usr/bin/python3
"""Prints a username and password that the relay accepts, derived from the
shared secret as the computers derive theirs: the username is
"<expiry in unix seconds>:<name>", the password
base64(HMAC-SHA1(secret, username)). For testing with any TURN client.

    scripts/credentials.py [--name NAME] [--valid SECONDS | --expiry UNIX]
                           [--secret-file PATH]

The secret comes from the file given, else from ZJO_RELAY_SECRET (so it
shows on no command line); one closing line break of the file is dropped,
as the relay does with ZJO_RELAY_SECRET_FILE. Prints two lines:

    username: 1797947911:test
    password: <base64>
"""

import argparse
import base64
import hashlib
import hmac
import os
import sys
import time


def password(secret: bytes, username: str) -> str:
    return base64.b64encode(hmac.new(secret, username.encode(), hashlib.sha1).digest()).decode()


def main() -> int:
    p = argparse.ArgumentParser(description="Time-limited TURN credentials from the relay's shared secret.")
    p.add_argument("--name", default="test", help="the name after the expiry (default: test)")
    when = p.add_mutually_exclusive_group()
    when.add_argument("--valid", type=int, default=86400, help="seconds from now until it expires (default: a day)")
    when.add_argument("--expiry", type=int, help="the expiry as unix seconds")
    p.add_argument("--secret-file", help="a file holding the secret (default: $ZJO_RELAY_SECRET)")
    a = p.parse_args()
    if a.secret_file:
        with open(a.secret_file, "rb") as f:
            secret = f.read()
        secret = secret[:-1] if secret.endswith(b"\n") else secret
        secret = secret[:-1] if secret.endswith(b"\r") else secret
    else:
        secret = os.environ.get("ZJO_RELAY_SECRET", "").encode()
    if not secret:
        print("credentials: no secret (give --secret-file or set ZJO_RELAY_SECRET)", file=sys.stderr)
        return 2
    expiry = a.expiry if a.expiry is not None else int(time.time()) + a.valid
    username = "%d:%s" % (expiry, a.name)
    print("username: %s" % username)
    print("password: %s" % password(secret, username))
    return 0


if __name__ == "__main__":
    sys.exit(main())
