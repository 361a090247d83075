#include "service/handler.hh"

#include "link/shcom.hh"
#include "service/circle_check.hh"
#include "service/log.hh"
#include "service/memory.hh"
#include "service/sdo.hh"
#include "service/snapshot.hh"

using EngineThrift::Interface::Th_EMC_STAT;
using EngineThrift::Interface::Th_errorMessage;

EngineServiceHandler::EngineServiceHandler(const ServiceSettings& settings)
    : rtapi_key_(settings.rtapi_key), circle_file_(settings.circle_file), sdo_(settings, logLine) {}

int32_t EngineServiceHandler::Th_init() {
  logLine("init");
  int ret = tryNml(10.0, 1.0);
  if (ret != 0) {
    logLine(format("init nml ret=%d", ret));
    return ret;
  }
  if (!connectmemory(rtapi_key_)) {
    logLine("init mem ret=-1");
    return -1;
  }
  return 0;
}

void EngineServiceHandler::Th_updateStatus(Th_EMC_STAT& _return) { takeStatusSnapshot(&_return); }

void EngineServiceHandler::Th_updateError(Th_errorMessage& _return) { takeErrorMessage(&_return); }

void EngineServiceHandler::Th_getEngineVersion(std::string& _return) {
  logLine("Th_getEngineVersion");
  _return = "23734";
}

namespace {

// The result line of the operations whose table row asks for one.
void logResult(int32_t ret) { logLine(format("ret=%d", ret)); }
void logResult(double ret) { logLine(format("ret=%.15g", ret)); }

// A string argument as the link function's C string; null, which the link
// refuses as it refuses one too long for its field, when it holds a NUL
// byte: the C string would end there, and a cut path or MDI line is
// another command.
const char* text(const std::string& s) {
  return s.find('\0') == std::string::npos ? s.c_str() : nullptr;
}

}  // namespace

// The forwarders. The link function locks the link itself; the SDO runner
// and the circle check take their own locks.
#define FORWARD(result, operation, log, function, params, args) \
  result EngineServiceHandler::operation params {               \
    logLine(log);                                               \
    return ::function args;                                     \
  }
#define FORWARD_SERVICE(result, operation, log, call, params, args, result_line) \
  result EngineServiceHandler::operation params {                                \
    logLine(log);                                                                \
    result ret = call args;                                                      \
    if (result_line) logResult(ret);                                             \
    return ret;                                                                  \
  }
#include "service/forward_table.hh"
#undef FORWARD
#undef FORWARD_SERVICE
