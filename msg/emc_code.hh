// Coding rules shared by the coders of the message classes (emc_nml.cc) and
// of the status record (emc_stat.cc). For msg/ itself only.
#pragma once

#include <type_traits>

namespace emc_code {

// Enumerations travel as 32-bit signed integers, in place.
template <class E>
int& asInt(E& e) {
  static_assert(std::is_enum<E>::value && sizeof(E) == sizeof(int), "32-bit enumeration");
  return reinterpret_cast<int&>(e);
}

// The controller's 255-character texts are coded one byte longer: the byte
// after the field (padding, or the next text's first byte) travels too.
constexpr unsigned int kTextCodedLength = 256;

}  // namespace emc_code
