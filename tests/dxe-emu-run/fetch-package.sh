#!/bin/sh
# fetch-package.sh PACKAGE DIR: the Debian package's files unpacked into DIR/PACKAGE (once; later
# calls find them there). Exit status 77 when the package cannot be downloaded.
set -u
package=$1; dir=$2
[ -f "$dir/$package/.unpacked" ] && exit 0
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || { echo "no apt-get or dpkg-deb to download $package" >&2; exit 77; }
work=$(mktemp -d "$dir/.fetch-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "$package" >/dev/null 2>&1) || { echo "cannot download $package" >&2; exit 77; }
rm -rf "$dir/$package"
dpkg-deb -x "$work"/*.deb "$dir/$package" || exit 1
touch "$dir/$package/.unpacked"
