// Clearing a message before its fields are set.
#pragma once

#include <cstring>
#include <type_traits>

#include "nml/nml.hh"

// Zeroes every byte of `msg`, the padding in its header included, but for
// the header's type and size, which stay as the constructor set them (the
// constructors set nothing else). A raw buffer copies a message byte for
// byte, so a message built this way goes out the same each time.
template <class Message>
void clearMessage(Message* msg) {
  static_assert(std::is_base_of_v<NMLmsg, Message>, "a message class");
  NMLmsg& header = *msg;  // through NMLmsg: some classes have a field `type` of their own
  const NMLTYPE type = header.type;
  const long size = header.size;
  std::memset(static_cast<void*>(msg), 0, sizeof(Message));
  header.type = type;
  header.size = size;
}
