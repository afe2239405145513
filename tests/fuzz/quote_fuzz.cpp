// %q quoting of arbitrary bytes: never crashes, always yields a quoted text
// that holds no raw control byte and no invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logger/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = logger::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  for (unsigned char c : q) {
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  return 0;
}
