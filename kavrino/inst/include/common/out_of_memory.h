// An allocation failure that knows what was being allocated and how large it was, so that the
// user reads "not enough memory: <what> needs <N> GB" instead of a bare std::bad_alloc.
#pragma once
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

namespace kavrino {

class OutOfMemory : public std::bad_alloc {
 public:
  // `what` is a string literal naming the buffer, e.g. "the oversampled grid".
  OutOfMemory(const char* what, double bytes) : what_(what), bytes_(bytes) {
    char text[200];
    std::snprintf(text, sizeof text, "not enough memory: %s needs %.3g GB", what, bytes / 1e9);
    message_ = text;
  }
  const char* what() const noexcept override { return message_.c_str(); }
  const char* buffer() const noexcept { return what_; }
  double bytes() const noexcept { return bytes_; }

 private:
  const char* what_;
  double bytes_;
  std::string message_;
};

}  // namespace kavrino
