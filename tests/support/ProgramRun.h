// Running a command (dxe-emu, acpixtract, iasl, ...) as a user would and capturing what it printed.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace dxetest {

struct ProgramRun {
  int exitCode;  // -1 when the program could not be run or did not exit normally
  std::string out;
};

// Runs `command` through the shell; stderr is joined to the output when withStderr, else dropped.
inline ProgramRun RunCommand(const std::string &command, bool withStderr = false) {
  const std::string line = command + (withStderr ? " 2>&1" : " 2>/dev/null");
  ProgramRun run{-1, {}};
  FILE *pipe = popen(line.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The dxe-emu of this build tree, with its report on stdout only.
inline ProgramRun RunDxeEmu(const std::string &args, bool withStderr = false) {
  return RunCommand(DXE_BINARY_DIR "/emulator/dxe-emu " + args, withStderr);
}

// The part of a report from a section title up to the blank line that ends the section.
inline std::string ReportSection(const std::string &report, const std::string &title) {
  const size_t at = report.find(title);
  if (at == std::string::npos) return {};
  const size_t end = report.find("\n\n", at);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace dxetest
