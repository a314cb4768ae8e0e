#!/bin/sh
# Disassembles the firmware-flavour kit and checks that every hardware routine is built around
# exactly the instruction encoding the emulator's trap handler decodes, with no other memory or
# port access in the routine, and that the dead loop halts in a loop.
# Usage: check-hardware-encodings.sh <llvm-objdump> <libkit.a>
set -eu
objdump=$1
archive=$2
if [ ! -f "$archive" ]; then
  echo "FAIL: $archive not found (build the firmware flavour's kit first)"
  exit 1
fi

"$objdump" -d "$archive" | awk '
BEGIN {
  expect["MmioRead8"] = "0f b6 01"
  expect["MmioRead16"] = "0f b7 01"
  expect["MmioRead32"] = "8b 01"
  expect["MmioWrite8"] = "88 11"
  expect["MmioWrite16"] = "66 89 11"
  expect["MmioWrite32"] = "89 11"
  expect["IoRead32"] = "ed"
  expect["IoWrite16"] = "66 ef"
  expect["CpuPause"] = "f3 90"
  expect["CpuDeadLoop"] = "f4"
  current = ""
}
# Function label: "0000000000000000 <?MmioRead8@@YAE_K@Z>:" (Microsoft C++ names).
/^[0-9a-f]+ <.*>:$/ {
  current = ""
  label = $0
  sub(/^[0-9a-f]+ </, "", label)
  sub(/>:$/, "", label)
  for (name in expect) {
    if (index(label, "?" name "@@") == 1) {
      current = name
      seen[name]++
    }
  }
  next
}
current != "" && /^ *[0-9a-f]+:/ {
  line = $0
  tab = index(line, "\t")
  head = substr(line, 1, tab - 1)
  text = substr(line, tab + 1)
  gsub(/\t/, " ", text)
  colon = index(head, ":")
  address = substr(head, 1, colon - 1)
  gsub(/ /, "", address)
  bytes = substr(head, colon + 1)
  gsub(/^ +| +$/, "", bytes)
  n = ++count[current]
  insnBytes[current, n] = bytes
  insnText[current, n] = text
  insnAddress[current, n] = address
}
function hexval(s,    i, c, v) {
  v = 0
  s = tolower(s)
  sub(/^0x/, "", s)
  for (i = 1; i <= length(s); i++) {
    c = index("0123456789abcdef", substr(s, i, 1))
    if (c == 0) break
    v = v * 16 + c - 1
  }
  return v
}
END {
  failures = 0
  for (name in expect) {
    if (seen[name] != 1) {
      printf "FAIL: %s: %d definitions found\n", name, seen[name]
      failures++
      continue
    }
    before = failures
    hits = 0
    hitAddress = -1
    for (i = 1; i <= count[name]; i++) {
      b = insnBytes[name, i]
      t = insnText[name, i]
      split(t, parts, " ")
      mnemonic = parts[1]
      if (b == expect[name]) {
        hits++
        hitAddress = hexval(insnAddress[name, i])
        continue
      }
      # Register moves and the return are the only other instructions a routine may hold.
      if (index(t, "(") != 0 || mnemonic ~ /^(in|out|hlt|ins|outs)/) {
        printf "FAIL: %s: unexpected access \"%s\" (%s)\n", name, t, b
        failures++
      } else if (mnemonic !~ /^(mov[a-z]*|ret[a-z]*|int3|nop[a-z]*|jmp[a-z]*)$/) {
        printf "FAIL: %s: unexpected instruction \"%s\" (%s)\n", name, t, b
        failures++
      }
    }
    if (hits != 1) {
      printf "FAIL: %s: instruction %s found %d times\n", name, expect[name], hits
      failures++
      continue
    }
    if (name == "CpuDeadLoop") {
      looped = 0
      for (i = 1; i <= count[name]; i++) {
        split(insnText[name, i], parts, " ")
        if (parts[1] ~ /^jmp/ && hexval(insnAddress[name, i]) > hitAddress && hexval(parts[2]) <= hitAddress) {
          looped = 1
        }
      }
      if (!looped) {
        printf "FAIL: CpuDeadLoop: no jump back to the hlt\n"
        failures++
      }
    }
    if (failures == before) {
      printf "ok: %s: %s\n", name, expect[name]
    }
  }
  if (failures != 0) {
    exit 1
  }
}
'
