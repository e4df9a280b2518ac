"""Checks that end a test with its message: status 1 for a failure, 77 (a
skip for CTest) when the test cannot run here."""

import sys

SKIP_STATUS = 77


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def check(condition, message):
    if not condition:
        raise Failure(message)


def skip(reason):
    print("SKIP: " + reason, file=sys.stderr, flush=True)
    sys.exit(SKIP_STATUS)


def fail_now(message):
    """Ends the test at once with its message and status 1 (outside run())."""
    print("FAIL: " + message, file=sys.stderr, flush=True)
    sys.exit(1)


def run(body, say_pass=False):
    """Runs body(); a failed check ends the test with its message and status 1."""
    try:
        body()
    except Failure as e:
        print("FAIL: %s" % e, file=sys.stderr, flush=True)
        sys.exit(1)
    if say_pass:
        print("PASS", flush=True)


def figure(name, value):
    """One line of a test's figures, easy to grep: FIGURE name = value."""
    print("FIGURE %s = %s" % (name, value), flush=True)
