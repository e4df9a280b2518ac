#!/usr/bin/env bash
# Release packages from programs already built by the presets:
#   deb      zjorvane-relay_<version>_<arch>.deb from build/zjorvane-relay
#            (the native preset): the program, its hardened systemd unit,
#            /etc/default/zjorvane-relay and the copyright of what it holds;
#   windows  zjorvane-relay-<version>-windows-x64.zip from
#            build-windows/zjorvane-relay.exe (the mingw preset): the
#            program, README.txt, the licences of what it contains and
#            SHA256SUMS.txt.
# Usage: scripts/dist.sh [--out DIR] [--build DIR] [--build-windows DIR] deb|windows...
# (default out: dist/). `make dist` builds both presets first.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/dist
build=$repo/build
build_windows=$repo/build-windows
while [ $# -gt 0 ]; do
    case "$1" in
        --out) out=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --build-windows) build_windows=$2; shift 2 ;;
        -*) echo "dist: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: scripts/dist.sh [--out DIR] deb|windows..." >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Times in the packages: the commit's, so that one commit gives the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ZJO_VERSION, ZJO_FILE_VERSION, ZJO_PACKAGE_VERSION of a build folder.
versions() {
    [ -f "$1/zjo-version.env" ] || { echo "dist: $1 is not configured (no zjo-version.env)" >&2; exit 1; }
    # shellcheck disable=SC1091
    . "$1/zjo-version.env"
}

# The copyright files of the Debian packages whose code the program holds.
licence() { # package
    local f=/usr/share/doc/$1/copyright
    [ -f "$f" ] || { echo "dist: no $f (install $1)" >&2; exit 1; }
    cat "$f"
}

deb() {
    versions "$build"
    local exe=$build/zjorvane-relay
    [ -x "$exe" ] || { echo "dist: no $exe (cmake --build --preset native)" >&2; exit 1; }
    local arch root=$work/deb name
    arch=$(dpkg --print-architecture)
    name=zjorvane-relay_${ZJO_PACKAGE_VERSION}_${arch}.deb
    install -d "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" "$root/etc/default" \
        "$root/usr/share/doc/zjorvane-relay"
    install -d -m 700 "$root/etc/zjorvane-relay"
    install -m 755 "$exe" "$root/usr/bin/zjorvane-relay"
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/zjorvane-relay"
    install -m 644 "$repo/packaging/linux/zjorvane-relay.service" "$root/lib/systemd/system/"
    install -m 644 "$repo/packaging/linux/default" "$root/etc/default/zjorvane-relay"
    # Empty while no secret is being changed; the unit loads it as a credential,
    # which systemd requires to exist.
    install -m 600 /dev/null "$root/etc/zjorvane-relay/previous-secret"
    install -m 644 "$repo/README.md" "$root/usr/share/doc/zjorvane-relay/README.md"
    {
        cat "$repo/packaging/copyright-header.txt"
        for p in libasio-dev node-llhttp; do
            printf '\n-- %s --\n\n' "$p"
            licence "$p"
        done
    } >"$root/usr/share/doc/zjorvane-relay/copyright"
    printf 'zjorvane-relay (%s) unstable; urgency=medium\n\n  * Built from %s.\n\n -- ZJ Orvane Relay maintainers <relay-maintainers@zjorvane.example>  %s\n' \
        "$ZJO_PACKAGE_VERSION" "$ZJO_VERSION" "$(date -R -u -d "@$SOURCE_DATE_EPOCH")" |
        gzip -9n >"$root/usr/share/doc/zjorvane-relay/changelog.gz"
    printf '%s\n' /etc/default/zjorvane-relay /etc/zjorvane-relay/previous-secret >"$root/DEBIAN/conffiles"
    # The shared libraries the program needs, as the distribution names them.
    mkdir -p "$work/shlibs/debian"
    printf 'Source: zjorvane-relay\n\nPackage: zjorvane-relay\nArchitecture: any\n' >"$work/shlibs/debian/control"
    local depends
    depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/zjorvane-relay" 2>/dev/null |
        sed -n 's/^shlibs:Depends=//p')
    [ -n "$depends" ] || { echo "dist: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
    sed -e "s/@VERSION@/$ZJO_PACKAGE_VERSION/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
        -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$root" | cut -f1)/" \
        "$repo/packaging/linux/control.in" >"$root/DEBIAN/control"
    (cd "$root" && find usr lib etc -type f -exec md5sum {} + | sort -k2) >"$root/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$out/$name" >/dev/null
    echo "$out/$name"
}

windows() {
    versions "$build_windows"
    local exe=$build_windows/zjorvane-relay.exe
    [ -f "$exe" ] || { echo "dist: no $exe (cmake --build --preset mingw)" >&2; exit 1; }
    local base=zjorvane-relay-${ZJO_VERSION}-windows-x64
    local dir=$work/$base
    install -d "$dir/licenses"
    install -m 644 "$exe" "$dir/zjorvane-relay.exe"
    # Text files with Windows line ends, so Notepad of any age shows them.
    crlf() { sed 's/\r*$/\r/'; }
    crlf <"$repo/README.md" >"$dir/README.txt"
    # What the program contains besides its own code: Asio and llhttp
    # compiled in, the MinGW-w64 runtime and winpthreads, and GCC's runtime
    # (libgcc, libstdc++) linked statically. Cryptography is Windows' own (CNG).
    licence libasio-dev | crlf >"$dir/licenses/asio.txt"
    licence node-llhttp | crlf >"$dir/licenses/llhttp.txt"
    licence mingw-w64-x86-64-dev | crlf >"$dir/licenses/mingw-w64-runtime-and-winpthreads.txt"
    licence gcc-mingw-w64-base | crlf >"$dir/licenses/gcc-runtime-libgcc-libstdc++.txt"
    crlf <"$repo/packaging/copyright-header.txt" >"$dir/licenses/README.txt"
    (cd "$dir" && find . -type f ! -name SHA256SUMS.txt | sed 's|^\./||' | LC_ALL=C sort |
        xargs -d '\n' sha256sum | crlf >SHA256SUMS.txt)
    rm -f "$out/$base.zip"
    # Fixed times and order, so the same build gives the same zip.
    find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    (cd "$work" && find "$base" | LC_ALL=C sort | zip -q -X -D "$out/$base.zip" -@)
    echo "$out/$base.zip"
}

for what in "$@"; do
    case "$what" in
        deb) deb ;;
        windows) windows ;;
        *) echo "dist: unknown package $what (deb or windows)" >&2; exit 2 ;;
    esac
done
