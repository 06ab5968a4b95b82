// Helpers of the note and core-file tests: the llvm-readobj view of a
// file's notes, crashing a program into a kernel core, and reading a
// section of a descriptor.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testutil.h"
#include "elf/elf-internal.h"

namespace coret {

// One note as llvm-readobj --notes shows it.  DESC holds the description
// bytes when the tool dumps them (not for notes it decodes, like NT_FILE).
struct Note {
  std::string owner;
  std::string type;   // the NT_* name, or the tool's "Unknown ..." text
  uint64_t size = 0;
  std::vector<uint8_t> desc;
  bool has_desc = false;
};

inline std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos)
    return "";
  size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

inline std::vector<Note> readobj_notes(const std::string &path) {
  std::vector<Note> notes;
  xt::RunResult r = xt::run("llvm-readobj --notes " + xt::quote(path));
  bool in_desc = false;
  for (const std::string &raw : xt::split_lines(r.out)) {
    std::string line = trim(raw);
    if (line == "Note {") {
      notes.emplace_back();
      in_desc = false;
      continue;
    }
    if (notes.empty())
      continue;
    Note &n = notes.back();
    if (in_desc) {
      if (line == ")") {
        in_desc = false;
        continue;
      }
      // "0010: 00000000 801F0000 ...  |ascii|"
      size_t colon = line.find(':');
      size_t bar = line.find('|');
      std::string hex = line.substr(colon + 1, bar == std::string::npos ? std::string::npos
                                                                         : bar - colon - 1);
      std::string digits;
      for (char c : hex)
        if (c != ' ')
          digits += c;
      for (size_t i = 0; i + 1 < digits.size(); i += 2)
        n.desc.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
      continue;
    }
    if (line.rfind("Owner: ", 0) == 0)
      n.owner = line.substr(7);
    else if (line.rfind("Data size: ", 0) == 0)
      n.size = std::strtoull(line.substr(11).c_str(), nullptr, 0);
    else if (line.rfind("Type: ", 0) == 0)
      n.type = line.substr(6, line.find(' ', 6) - 6);
    else if (line == "Description data (")
      in_desc = n.has_desc = true;
  }
  return notes;
}

inline uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

inline std::vector<uint8_t> slice(const std::vector<uint8_t> &b, size_t at, size_t n) {
  return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

// The contents of SEC, read through the library.
inline std::vector<uint8_t> contents(xol *d, asection *sec) {
  std::vector<uint8_t> out(sec->size);
  if (sec->size && !xol_get_section_contents(d, sec, out.data(), 0, sec->size))
    out.clear();
  return out;
}

// The result of crashing a program.
struct Crash {
  std::string core;     // path of the core file; empty when none was written
  std::string problem;  // why there is no core
  pid_t pid = 0;
  int signal = 0;
};

// Runs EXE (argv[0] = ARG0) in DIR with an unlimited core size and lets it
// crash.  The kernel must write the core into DIR: a core_pattern that
// pipes to a program, or a limit that cannot be raised, is a problem the
// caller reports as a failure.
inline Crash crash_into_core(const std::string &dir, const std::string &exe,
                             const std::string &arg0) {
  Crash c;
  std::string pattern = trim(xt::read_file("/proc/sys/kernel/core_pattern"));
  while (!pattern.empty() && pattern.back() == '\n')
    pattern.pop_back();
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos ||
      pattern.find('%') != std::string::npos) {
    c.problem = "kernel.core_pattern is '" + pattern +
                "'; the test needs the kernel to write a plain 'core' file in the working "
                "directory";
    return c;
  }
  bool with_pid = trim(xt::read_file("/proc/sys/kernel/core_uses_pid")).rfind("1", 0) == 0;
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) != 0) {
      struct rlimit cur;
      getrlimit(RLIMIT_CORE, &cur);
      rl.rlim_cur = rl.rlim_max = cur.rlim_max;
      if (cur.rlim_max == 0 || setrlimit(RLIMIT_CORE, &rl) != 0)
        _exit(125);
    }
    if (chdir(dir.c_str()) != 0)
      _exit(126);
    execl(exe.c_str(), arg0.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  c.pid = pid;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
    c.problem = "RLIMIT_CORE cannot be raised above 0 for the child";
    return c;
  }
  if (!WIFSIGNALED(status)) {
    c.problem = "the program did not die by a signal (status " + std::to_string(status) + ")";
    return c;
  }
  c.signal = WTERMSIG(status);
  std::string path = dir + "/core" + (with_pid ? "." + std::to_string(pid) : "");
  if (!WCOREDUMP(status) || access(path.c_str(), R_OK) != 0) {
    c.problem = "the kernel wrote no core at " + path + " (core_pattern '" + pattern + "')";
    return c;
  }
  c.core = path;
  return c;
}

}  // namespace coret
