#!/usr/bin/env bash
# dxe-emu's release build boots the firmware images under memcheck: no error, no definite leak.
# usage: release-boot-under-valgrind.sh DXE_EMU FIRMWARE_DIR
# Without valgrind or the release build the check is skipped (exit 77), unless
# DXE_REQUIRE_RELEASE_CHECKS=1 (scripts/test builds both and sets it), which makes that a failure.
set -uo pipefail
emu=$1 drivers=$2
missing=
command -v valgrind >/dev/null 2>&1 || missing="valgrind"
[ -x "$emu" ] || missing="${missing:+$missing and }$emu (build the host-release preset's dxe-emu)"
if [ -n "$missing" ]; then
  echo "release-boot-under-valgrind: missing $missing"
  [ "${DXE_REQUIRE_RELEASE_CHECKS:-0}" = 1 ] && exit 1
  exit 77
fi
# The trapped hardware accesses of the images need the faulting instruction's own address and
# registers in the signal context: no chasing into called functions, registers exact at each access.
valgrind --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite --vex-guest-chase=no \
  --px-default=allregs-at-mem-access "$emu" boot --drivers "$drivers" >/dev/null
status=$?
[ "$status" -eq 0 ] || echo "release-boot-under-valgrind: exit status $status (9: memcheck found errors)"
exit "$status"
