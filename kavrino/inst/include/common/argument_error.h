// A refused argument, raised by checks that live outside the R glue. The entry reports it as
// it reports Rcpp::stop: same condition class, the message verbatim.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kavrino {

class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const std::string& message) : std::invalid_argument(message) {}
};

// Throws an ArgumentError with a printf-formatted message.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void refuse(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw ArgumentError(text);
}

}  // namespace kavrino
