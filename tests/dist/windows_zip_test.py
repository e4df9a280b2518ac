#!/usr/bin/python3
"""The Windows zip as scripts/dist.sh builds it from the cross build: its
name and entries, the program itself, the README as Windows text, the
licences of what the program contains, SHA-256 sums that hold, the version
resource's numbers (the commit count) and text (the build's version), and a
program that needs no DLL beyond Windows' own and holds no OpenSSL.

Usage: tests/dist/windows_zip_test.py --repo REPO --build BUILD-WINDOWS"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from zjo_testkit.checks import check, run  # noqa: E402

LICENCES = {
    # file in licenses/, a phrase of the licence it must hold
    "asio.txt": "Boost Software License - Version 1.0",
    "llhttp.txt": "Permission is hereby granted, free of charge",
    "mingw-w64-runtime-and-winpthreads.txt": "mingw-w64-libraries/winpthreads",
    "gcc-runtime-libgcc-libstdc++.txt": "GCC RUNTIME LIBRARY EXCEPTION",
    "README.txt": "ZJ Orvane Relay",
}
# What the program may import: Windows' own libraries.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll",
               "mswsock.dll", "ntdll.dll", "shell32.dll", "ws2_32.dll", "user32.dll", "ole32.dll"}


def fixed_file_info(exe):
    """dwFileVersion and dwProductVersion of VS_FIXEDFILEINFO, as "a.b.c.d"."""
    at = exe.find(struct.pack("<I", 0xFEEF04BD))
    check(at >= 0, "no VS_FIXEDFILEINFO in the program")
    _sig, _struc, fms, fls, pms, pls = struct.unpack_from("<6I", exe, at)

    def text(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return text(fms, fls), text(pms, pls)


def string_value(exe, name):
    """A StringFileInfo value: its UTF-16 key, padding, then the text."""
    key = name.encode("utf-16-le") + b"\0\0"
    at = exe.find(key)
    check(at >= 0, "no %s in the version resource" % name)
    at += len(key)
    at += -at % 4  # the value starts on a 32-bit boundary
    end = at
    while exe[end:end + 2] != b"\0\0":
        end += 2
    return exe[at:end].decode("utf-16-le")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repo", required=True)
    p.add_argument("--build", required=True)
    a = p.parse_args()
    with open(os.path.join(a.build, "zjo-version.env")) as f:
        versions = dict(line.split("=", 1) for line in f.read().split())
    with open(os.path.join(a.build, "zjorvane-relay.exe"), "rb") as f:
        built = f.read()
    out = tempfile.mkdtemp()
    try:
        printed = subprocess.run([os.path.join(a.repo, "scripts", "dist.sh"), "--out", out, "--build-windows",
                                  a.build, "windows"], check=True, capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL).stdout.split()
        base = "zjorvane-relay-%s-windows-x64" % versions["ZJO_VERSION"]
        check(printed == [os.path.join(out, base + ".zip")], "dist.sh printed %s" % printed)
        z = zipfile.ZipFile(printed[0])
        files = sorted(n for n in z.namelist() if not n.endswith("/"))
        want = sorted([base + "/zjorvane-relay.exe", base + "/README.txt", base + "/SHA256SUMS.txt"] +
                      [base + "/licenses/" + n for n in LICENCES])
        check(files == want, "entries %s" % files)

        exe = z.read(base + "/zjorvane-relay.exe")
        check(exe == built, "the program in the zip is not the build's")

        with open(os.path.join(a.repo, "README.md"), "rb") as f:
            readme = f.read()
        text = z.read(base + "/README.txt")
        check(text == readme.replace(b"\n", b"\r\n"), "README.txt is not README.md with Windows line ends")

        for name, phrase in LICENCES.items():
            body = z.read(base + "/licenses/" + name).decode()
            check(phrase in body, "licenses/%s lacks %r" % (name, phrase))
            check(all(line.endswith("\r") for line in body.split("\n")[:-1]), "licenses/%s: line ends" % name)

        # Every other file, once, with its sum.
        sums = {}
        for line in z.read(base + "/SHA256SUMS.txt").decode().split("\r\n"):
            if line:
                digest, name = line.split("  ", 1)
                sums[name] = digest
        check(sorted(sums) == sorted(f[len(base) + 1:] for f in files if not f.endswith("SHA256SUMS.txt")),
              "SHA256SUMS.txt names %s" % sorted(sums))
        for name, digest in sums.items():
            check(hashlib.sha256(z.read(base + "/" + name)).hexdigest() == digest, "sum of %s" % name)

        numeric = fixed_file_info(exe)
        check(numeric == (versions["ZJO_FILE_VERSION"],) * 2, "numeric versions %s, the build says %s" %
              (numeric, versions["ZJO_FILE_VERSION"]))
        for name in ("FileVersion", "ProductVersion"):
            value = string_value(exe, name)
            check(value == versions["ZJO_VERSION"], "%s %r, the build says %r" % (name, value, versions["ZJO_VERSION"]))

        path = os.path.join(out, "zjorvane-relay.exe")
        with open(path, "wb") as f:
            f.write(exe)
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], check=True, capture_output=True,
                              text=True).stdout
        dlls = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
        check(dlls and dlls <= SYSTEM_DLLS, "imports beyond Windows' own: %s" % sorted(dlls - SYSTEM_DLLS))
        for needle in (b"OpenSSL", b"libcrypto", b"libssl"):
            check(needle not in exe, "the program holds %r" % needle)
    finally:
        subprocess.run(["rm", "-rf", out])
    print("windows_zip_test: all checks passed")


if __name__ == "__main__":
    run(main)
