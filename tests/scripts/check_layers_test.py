#!/usr/bin/python3
"""check_layers.py over small trees: a folder's internal/ is included by that
folder and its own tests only, from src/, tests/, bench/ and fuzz/ alike."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")
INCLUDE = '#include "turn/net/internal/entrance.hpp"\n'

# (where the include is, whether it is a fault)
CASES = [
    ("src/turn/net/udp_entrance.cpp", False),
    ("src/turn/net/sys/batch_linux.cpp", False),
    ("tests/turn/net/loop_test.cpp", False),
    ("src/relay/relay.cpp", True),
    ("tests/relay/relay_test.cpp", True),
    ("tests/turn/engine/engine_test.cpp", True),
    ("bench/micro/engine_bench.cpp", True),
    ("fuzz/fuzz_engine.cpp", True),
]


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class InternalHeaders(unittest.TestCase):
    def test_table(self):
        for where, fault in CASES:
            with self.subTest(where=where), tempfile.TemporaryDirectory() as root:
                for path, text in [("src/turn/net/internal/entrance.hpp", "#pragma once\n"), (where, INCLUDE)]:
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text)
                result = run(root)
                self.assertEqual(result.returncode, 1 if fault else 0, result.stdout)
                if fault:
                    self.assertIn(where + ":1:", result.stdout)


if __name__ == "__main__":
    unittest.main()
