// Reading an event log back with tpm2_eventlog (tpm2-tools) and picking out of its YAML what the
// tests compare: each event's PCR and type, and the PCR values it replays per bank.
#pragma once
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace tpmtest {

struct EventlogReading {
  int exitCode = -1;
  std::string out;
  std::vector<std::pair<uint32_t, std::string>> events;            // PCR and event type name, in order
  std::map<std::string, std::map<uint32_t, std::string>> pcrs;     // bank -> PCR -> lower-case hex
};

inline bool HaveEventlogTool() { return dxetest::RunCommand("command -v tpm2_eventlog").exitCode == 0; }

inline EventlogReading ReadEventlog(const std::string &file) {
  EventlogReading r;
  const dxetest::ProgramRun run = dxetest::RunCommand("tpm2_eventlog '" + file + "'", true);
  r.exitCode = run.exitCode;
  r.out = run.out;
  std::istringstream in(run.out);
  const std::regex pcrIndex("^  PCRIndex: ([0-9]+)$"), eventType("^  EventType: ([A-Za-z0-9_]+)$"),
      bank("^  (sha1|sha256):$"), value("^    ([0-9]+) *: 0x([0-9a-fA-F]+)$");
  std::string line, currentBank;
  bool inPcrs = false;
  uint32_t pcr = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line == "pcrs:") {
      inPcrs = true;
    } else if (!inPcrs && std::regex_match(line, m, pcrIndex)) {
      pcr = static_cast<uint32_t>(std::stoul(m[1]));
    } else if (!inPcrs && std::regex_match(line, m, eventType)) {
      r.events.emplace_back(pcr, m[1]);
    } else if (inPcrs && std::regex_match(line, m, bank)) {
      currentBank = m[1];
    } else if (inPcrs && std::regex_match(line, m, value)) {
      std::string hex = m[2];
      for (char &c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.pcrs[currentBank][static_cast<uint32_t>(std::stoul(m[1]))] = hex;
    }
  }
  return r;
}

template <typename Bytes>
std::string Hex(const Bytes &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace tpmtest
