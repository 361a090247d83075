/*
 * Serializes a status record with Thrift's binary protocol into an in-memory buffer and moves
 * those bytes to and from a file. recordBytes and saveRecord both go through encode, and
 * loadRecord decodes the bytes back.
 */
#include "bench/record_file.hh"

#include <fstream>
#include <iterator>
#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using EngineThrift::Interface::Th_EMC_STAT;

namespace {

std::string encode(const Th_EMC_STAT& record) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  return buffer->getBufferAsString();
}

}  // namespace

uint32_t recordBytes(const Th_EMC_STAT& record) {
  return static_cast<uint32_t>(encode(record).size());
}

bool saveRecord(const std::string& path, const Th_EMC_STAT& record) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << encode(record);
  // Opening or writing failures leave the stream failed, so flush's result reports them.
  return static_cast<bool>(out.flush());
}

bool loadRecord(const std::string& path, Th_EMC_STAT* record) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&bytes[0]),
                                                  static_cast<uint32_t>(bytes.size()));
    TBinaryProtocol protocol(buffer);
    // Malformed or truncated bytes throw here and give false, possibly after *record is partly
    // overwritten.
    record->read(&protocol);
    // Bytes left after one whole record mean the file held more than a record, so it is refused.
    return buffer->available_read() == 0;
  } catch (const std::exception&) {
    return false;
  }
}
