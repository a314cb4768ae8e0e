#!/usr/bin/env bash
# dxe-emu verify-image end to end against the outside tools on the same 64 MiB signed image:
#   under a dbx of SHA-256 hashes and X.509 certificates only: against `sbverify --cert` and
#     `osslsigncode verify`;
#   under a dbx with lists of all three digest types: against `openssl dgst` run three times
#     (SHA-256, SHA-384, SHA-512).
# The commands run alternately, RUNS rounds (default 15); prints each one's median wall time and
# peak resident size, and the ratios. Wall time is taken around the command; the peak comes from
# GNU time (/usr/bin/time). Needs the release build (scripts/boot or scripts/bootstrap).
#   bench/verify-image-cli/compare.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/host-release}
runs=${2:-15}
dxe_emu=$build/emulator/dxe-emu
image=$build/bench/image-verify/big-64mib-signed.efi
pki=$build/tests/image-security-verification/fixtures/pki
for needed in "$dxe_emu" "$image" "$pki/root.der"; do
  [ -e "$needed" ] || { echo "compare.sh: $needed is missing (build the release preset first)" >&2; exit 2; }
done
for tool in sbverify osslsigncode openssl /usr/bin/time cert-to-efi-sig-list; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (scripts/bootstrap installs it)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl x509 -inform der -in "$pki/root.der" -out "$work/root.pem"
# dbx as operating system vendors ship it: SHA-256 hashes and X.509 certificates, none of this image.
cert-to-efi-sig-list "$pki/unrelated.pem" "$work/unrelated.esl" >/dev/null
hashes="sha256:$(printf '%064d' 1) --dbx sha256:$(printf '%064d' 2)"
vendor_dbx="--dbx $work/unrelated.esl --dbx $hashes"
all_dbx="$vendor_dbx --dbx sha384:$(printf '%096d' 3) --dbx sha512:$(printf '%0128d' 4)"

# name|command (run through bash -c; its output is discarded)
commands=(
  "dxe-emu (dbx SHA-256 + X.509)|$dxe_emu verify-image $image --db $pki/root.der $vendor_dbx"
  "sbverify --cert|sbverify --cert $work/root.pem $image"
  "osslsigncode verify|osslsigncode verify -in $image -CAfile $work/root.pem"
  "dxe-emu (dbx of all three types)|$dxe_emu verify-image $image --db $pki/root.der $all_dbx"
  "openssl dgst x3|openssl dgst -sha256 $image && openssl dgst -sha384 $image && openssl dgst -sha512 $image"
)
# Each command must do what it is compared for.
"$dxe_emu" verify-image "$image" --db "$pki/root.der" $vendor_dbx | head -1 | grep -qx allowed ||
  { echo "compare.sh: dxe-emu does not allow the image" >&2; exit 1; }
sbverify --cert "$work/root.pem" "$image" >/dev/null 2>&1 || { echo "compare.sh: sbverify refuses the image" >&2; exit 1; }

for ((round = 0; round < runs; round++)); do
  for i in "${!commands[@]}"; do
    cmd=${commands[$i]#*|}
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/peak" bash -c "$cmd" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 )) $(tail -1 "$work/peak")" >>"$work/samples.$i"
  done
done

median() {  # column of the samples file
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
declare -a wall peak
printf '%-36s %12s %14s\n' command "median ms" "median peak MiB"
for i in "${!commands[@]}"; do
  wall[$i]=$(median "$work/samples.$i" 1)
  peak[$i]=$(median "$work/samples.$i" 2)
  awk -v n="${commands[$i]%%|*}" -v w="${wall[$i]}" -v p="${peak[$i]}" 'BEGIN { printf "%-36s %12.1f %14.1f\n", n, w / 1000, p / 1024 }'
done
size=$(stat -c %s "$image")
awk -v a="${wall[0]}" -v s="${wall[1]}" -v o="${wall[2]}" -v b="${wall[3]}" -v d="${wall[4]}" \
    -v p0="${peak[0]}" -v p3="${peak[3]}" -v size="$size" 'BEGIN {
  printf "ratio dxe-emu / sbverify --cert       %.2f (goal <= 1.2)\n", a / s
  printf "ratio dxe-emu / osslsigncode verify   %.2f (goal <= 1.2)\n", a / o
  printf "ratio dxe-emu (all types) / dgst x3   %.2f (goal <= 1.3)\n", b / d
  printf "peak over image size                 %.1f and %.1f MiB (goal <= 32)\n", p0 / 1024 - size / 1048576, p3 / 1024 - size / 1048576
}'
