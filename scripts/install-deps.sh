#!/usr/bin/env bash
# Installs the Debian packages a make target needs, only those missing.
# Usage: scripts/install-deps.sh build|test|windows|dist|fuzz|bench ...
set -euo pipefail

pkgs=()
for what in "$@"; do
  case "$what" in
    build)   pkgs+=(g++ cmake ninja-build libasio-dev libssl-dev googletest node-llhttp liburing-dev libsystemd-dev) ;;
    test)    pkgs+=(g++ cmake ninja-build libasio-dev libssl-dev googletest node-llhttp liburing-dev libsystemd-dev
                    coturn python3-aioice python3-gi gir1.2-nice-0.1 iproute2 util-linux chromium
                    clang-19 libclang-rt-19-dev llvm-19 g++-mingw-w64-x86-64-posix wine64
                    dpkg-dev binutils zip unzip lintian systemd openssl) ;;
    windows) pkgs+=(cmake ninja-build libasio-dev googletest node-llhttp g++-mingw-w64-x86-64-posix) ;;
    dist)    pkgs+=(g++ cmake ninja-build libasio-dev libssl-dev googletest node-llhttp liburing-dev libsystemd-dev
                    g++-mingw-w64-x86-64-posix dpkg-dev binutils zip) ;;
    fuzz)    pkgs+=(clang-19 libclang-rt-19-dev llvm-19 cmake ninja-build libasio-dev libssl-dev node-llhttp libsystemd-dev) ;;
    bench)   pkgs+=(g++ cmake ninja-build libasio-dev libssl-dev node-llhttp liburing-dev libsystemd-dev libbenchmark-dev coturn
                    python3-matplotlib iproute2 util-linux g++-mingw-w64-x86-64-posix wine64) ;;
    *) echo "install-deps: unknown set $what" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  # A package that is not known under this name on this release is looked up by apt below.
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq </dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
