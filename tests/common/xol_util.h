// Helpers over the library shared by the test executables: a descriptor
// closed on destruction and a recorder of the library's messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xol.h"

namespace xt {

// Opens PATH (as TARGET, or any target when null) and recognises it as
// FORMAT; FLAGS are set on the descriptor first.  On failure the result is
// null and *ERR (when given) holds the error.
inline xol *open_object(const std::string &path, const char *target = nullptr,
                        uint32_t flags = 0, xol_error_code *err = nullptr,
                        xol_format format = xol_object) {
  xol *d = xol_openr(path.c_str(), target);
  if (!d) {
    if (err)
      *err = xol_get_error();
    return nullptr;
  }
  d->file_flags |= flags;
  if (!xol_check_format(d, format)) {
    if (err)
      *err = xol_get_error();
    xol_close(d);
    return nullptr;
  }
  if (err)
    *err = xol_error_no_error;
  return d;
}

// One descriptor, closed on destruction.  Made from an open descriptor, or
// from a path that is opened and recognised as FORMAT (error() then tells
// why it was not).
class File {
 public:
  File() = default;
  explicit File(xol *opened) : d(opened) {}
  explicit File(const std::string &path, const char *target = nullptr,
                xol_format format = xol_object)
      : d(open_object(path, target, 0, &error_, format)) {}
  ~File() {
    if (d)
      xol_close(d);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  xol *get() const { return d; }
  xol *operator->() const { return d; }
  explicit operator bool() const { return d != nullptr; }
  xol_error_code error() const { return error_; }
  // Gives the descriptor up to the caller.
  xol *release() {
    xol *r = d;
    d = nullptr;
    return r;
  }

 private:
  // Declared before d: d's initialiser stores into it.
  xol_error_code error_ = xol_error_no_error;

 public:
  xol *d = nullptr;
};

// Records the library's messages while alive: the error handler's output
// (standard error, "%pA" and "%pB" expanded) is kept instead of printed.
class Messages {
 public:
  Messages() { ::testing::internal::CaptureStderr(); }
  ~Messages() { ::testing::internal::GetCapturedStderr(); }
  Messages(const Messages &) = delete;
  Messages &operator=(const Messages &) = delete;

  // Everything written so far; recording goes on.
  const std::string &text() {
    text_ += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return text_;
  }
  // The messages so far, one an element.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string &t = text();
    for (size_t at = 0; at < t.size();) {
      size_t end = t.find('\n', at);
      if (end == std::string::npos)
        end = t.size();
      out.push_back(t.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // True when a message so far contains PART.
  bool saw(const std::string &part) { return text().find(part) != std::string::npos; }
  void clear() {
    text();
    text_.clear();
  }

 private:
  std::string text_;
};

}  // namespace xt
