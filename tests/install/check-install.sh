#!/usr/bin/env bash
# Installs the release build into a new prefix and boots the installed dxe-emu with the build trees
# out of reach (moved aside, then put back): its report must be the build tree's, but for the
# driver volume's path. Run from the top of the source tree after the release build of dxe-emu.
set -euo pipefail
prefix=$(mktemp -d)
reports=$(mktemp -d)
aside=build.install-check
restore() {
  [ -d "$aside" ] && [ ! -e build ] && mv "$aside" build
  rm -rf "$prefix" "$reports"
}
trap restore EXIT
cmake --install build/host-release --prefix "$prefix" >/dev/null
build/host-release/emulator/dxe-emu boot >"$reports/build.txt"
mv build "$aside"
status=0
"$prefix/bin/dxe-emu" boot >"$reports/installed.txt" || status=$?
"$prefix/bin/dxe-make-fv" --help >/dev/null 2>&1 || true
mv "$aside" build
if [ "$status" -ne 0 ]; then
  echo "check-install: the installed dxe-emu boot exited with $status" >&2
  tail -n 20 "$reports/installed.txt" >&2
  exit 1
fi
if ! grep -q "^driver volume: $prefix/share/dxe-emu/DxeDrivers.fv (.*, 5 files)$" "$reports/installed.txt"; then
  echo "check-install: the installed dxe-emu did not dispatch from its own driver volume:" >&2
  grep "^driver volume" "$reports/installed.txt" >&2 || true
  exit 1
fi
mask() { sed -E 's|^driver volume: .*/DxeDrivers.fv |driver volume: DxeDrivers.fv |' "$1"; }
if ! diff <(mask "$reports/build.txt") <(mask "$reports/installed.txt") >&2; then
  echo "check-install: the installed dxe-emu's report differs from the build tree's (above)" >&2
  exit 1
fi
echo "check-install: the installed dxe-emu boots as the build tree's does"
