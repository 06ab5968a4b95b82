// Helpers shared by the test executables: temporary directories, running the
// independent tools that make fixtures, and reading their output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace xt {

// Captures what a printer writes to a stream.
struct Capture {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f;
  Capture() { f = open_memstream(&buf, &len); }
  ~Capture() {
    if (f)
      fclose(f);
    free(buf);
  }
  std::string text() {
    fflush(f);
    return std::string(buf, len);
  }
};

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;     // exit status, or -1 when the command could not run
  std::string out;     // standard output
};

// Runs a shell command; standard error goes to the test log.
RunResult run(const std::string &cmd);

// Success when PROGRAM is on PATH; otherwise a failure that names the
// program (scripts/install-deps installs every tool the tests run).
::testing::AssertionResult tool_present(const std::string &program);

// Writes YAML to OUT.yaml and turns it into OUT with yaml2obj; a failure
// carries yaml2obj's messages.
::testing::AssertionResult yaml2obj(const std::string &yaml, const std::string &out);

std::string read_file(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);
void write_file(const std::string &path, const std::string &text);
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);

// Path of a file in the source tree (relative to the project root).
std::string source_path(const std::string &rel);
// Path of a test tool built beside the tests (xol-copy, xol-link, ...).
std::string tool_path(const std::string &name);

// Compiles SOURCE (C, or C++ when the name ends in .cpp/.cc) with clang into
// OUT using FLAGS; returns true on success.
bool compile(const std::string &source_text, const std::string &source_name,
             const std::string &flags, const std::string &out, const TempDir &dir);

// Shell-quotes one argument.
std::string quote(const std::string &arg);

std::vector<std::string> split_lines(const std::string &text);
// The blank-separated words of TEXT.
std::vector<std::string> split_words(const std::string &text);

// The machine's files that the sampled tests read: the regular files of the
// packages listed in scripts/sample-packages.txt, sorted, of one KIND
// ("shared", "program", "archive" or "elf"; see scripts/sample-files.sh).
std::vector<std::string> sample_files(const std::string &kind);

// At most COUNT of FILES, spread evenly over the list.
std::vector<std::string> spread(const std::vector<std::string> &files, size_t count);

// The names in directory DIR (with "." and ".."): a failed run of a tool
// that writes files leaves them as they were.
std::set<std::string> dir_entries(const std::string &dir);

}  // namespace xt
