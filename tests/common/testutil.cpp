/*
 * Runs shell commands and handles the files around them, so that tests can build fixtures with
 * outside tools and read back the results. Commands go through run, which collects standard output
 * and an exit status; the tool checks, the compiler wrapper, the sample list and the removal of
 * temporary directories all build on it. Paths pass through quote before they enter a command
 * line. File helpers work in binary mode, so bytes are kept unchanged.
 */
#include "common/testutil.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <dirent.h>
#include <sys/wait.h>

namespace xt {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the X's in place, hence the
// writable, null-terminated copy. If it fails, the path stays empty.
TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/xol-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()))
    path_ = buf.data();
}

// An empty path means no directory was made, so nothing is removed. Setting XOL_KEEP_TEMP to any
// value, even an empty one, keeps the files for inspection.
TempDir::~TempDir() {
  if (!path_.empty() && !std::getenv("XOL_KEEP_TEMP"))
    run("rm -rf " + quote(path_));
}

RunResult run(const std::string &cmd) {
  RunResult r;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return r;
  char buf[65536];
  size_t n;
  // Reads to end of file before pclose, so a command with much output is not cut off by a closed
  // pipe.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, n);
  int st = pclose(p);
  // A normal exit gives its code, such as 127 from the shell for an unknown command; a shell ended
  // by a signal gives -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

::testing::AssertionResult tool_present(const std::string &program) {
  if (run("command -v " + quote(program) + " >/dev/null 2>&1").status == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << program << " is not installed (scripts/install-deps)";
}

::testing::AssertionResult yaml2obj(const std::string &yaml, const std::string &out) {
  write_file(out + ".yaml", yaml);
  // Standard error is joined to standard output because run captures only the latter, and the
  // failure text below needs the messages.
  RunResult r = run("yaml2obj " + quote(out + ".yaml") + " -o " + quote(out) + " 2>&1");
  if (r.status == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "yaml2obj failed for " << out << ": " << r.out;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::string s = read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string source_path(const std::string &rel) { return std::string(XOL_SOURCE_DIR) + "/" + rel; }

std::string tool_path(const std::string &name) {
  const char *b = getenv("XOL_BINARY_DIR");
  // The environment variable, read at run time, takes precedence over the macro of the same name
  // fixed at build time.
  return std::string(b ? b : XOL_BINARY_DIR) + "/tests/" + name;
}

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and reopens: it's becomes 'it'\''s'. An empty argument becomes '', which the shell still
// passes on.
std::string quote(const std::string &arg) {
  std::string q = "'";
  for (char c : arg) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

bool compile(const std::string &source_text, const std::string &source_name,
             const std::string &flags, const std::string &out, const TempDir &dir) {
  std::string src = dir.file(source_name);
  write_file(src, source_text);
  bool cxx = source_name.size() > 4 && (source_name.ends_with(".cpp") || source_name.ends_with(".cc"));
  // The flags are left unquoted so that they can hold several options; the caller must quote any
  // path inside them.
  std::string cmd = std::string(cxx ? "clang++" : "clang") + " " + flags + " " + quote(src) +
                    " -o " + quote(out);
  return run(cmd).status == 0;
}

// Empty lines in the middle are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

std::vector<std::string> split_words(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w)
    words.push_back(w);
  return words;
}

std::vector<std::string> sample_files(const std::string &kind) {
  RunResult r = run("bash " + quote(source_path("scripts/sample-files.sh")) + " " + quote(kind));
  if (r.status != 0)
    return {};
  return split_lines(r.out);
}

std::vector<std::string> spread(const std::vector<std::string> &files, size_t count) {
  std::vector<std::string> out;
  if (files.empty() || count == 0)
    return out;
  // Ten files with a count of 4 give step 2 and indexes 0, 2, 4 and 6; index 8 is stopped by the
  // size limit in the loop. With fewer files than count, the step is 1 and all are returned.
  size_t step = files.size() > count ? files.size() / count : 1;
  for (size_t i = 0; i < files.size() && out.size() < count; i += step)
    out.push_back(files[i]);
  return out;
}

std::set<std::string> dir_entries(const std::string &dir) {
  std::set<std::string> names;
  // A directory that cannot be opened gives an empty set.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace xt
