#include "service/handler.hh"

#include "link/shcom.hh"
#include "service/circle_check.hh"
#include "service/log.hh"
#include "service/memory.hh"
#include "service/sdo.hh"
#include "service/snapshot.hh"

using EngineThrift::Interface::Th_EMC_STAT;
using EngineThrift::Interface::Th_errorMessage;

int32_t EngineServiceHandler::Th_init() {
  logLine("init");
  int ret = tryNml(10.0, 1.0);
  if (ret != 0) {
    logLine(format("init nml ret=%d", ret));
    return ret;
  }
  ret = connectmemory();
  if (ret < 0) logLine(format("init mem ret=%d", ret));
  return ret;
}

void EngineServiceHandler::Th_updateStatus(Th_EMC_STAT& _return) { takeStatusSnapshot(_return); }

void EngineServiceHandler::Th_updateError(Th_errorMessage& _return) { takeErrorMessage(_return); }

void EngineServiceHandler::Th_getEngineVersion(std::string& _return) {
  logLine("Th_getEngineVersion");
  _return = "23734";
}

int32_t EngineServiceHandler::Th_sendCircleCheck(int32_t enable) { return sendCircleCheck(enable); }

int32_t EngineServiceHandler::Th_WriteSDOData(int32_t slaveNum, int32_t index, int32_t subIndex,
                                              int32_t value, int32_t type) {
  return WriteSDOData(slaveNum, index, subIndex, value, type);
}

int32_t EngineServiceHandler::Th_WriteSDODataWithoutSubindex(int32_t slaveNum, int32_t index,
                                                             int32_t value, int32_t type) {
  return WriteSDODataWithoutSubindex(slaveNum, index, value, type);
}

int32_t EngineServiceHandler::Th_ReadSDOData(int32_t slaveNum, int32_t index, int32_t subIndex,
                                             int32_t type) {
  return ReadSDOData(slaveNum, index, subIndex, type);
}

int32_t EngineServiceHandler::Th_WriteSDODataDouble(int32_t slaveNum, int32_t index,
                                                    int32_t subIndex, double value, int32_t type) {
  return WriteSDODataDouble(slaveNum, index, subIndex, value, type);
}

int32_t EngineServiceHandler::Th_WriteSDODataDoubleWithoutSubindex(int32_t slaveNum, int32_t index,
                                                                   double value, int32_t type) {
  return WriteSDODataDoubleWithoutSubindex(slaveNum, index, value, type);
}

double EngineServiceHandler::Th_ReadSDODataDouble(int32_t slaveNum, int32_t index,
                                                  int32_t subIndex, int32_t type) {
  return ReadSDODataDouble(slaveNum, index, subIndex, type);
}

// The forwarders. The link function locks the link itself.
#define FORWARD(result, operation, log, function, params, args) \
  result EngineServiceHandler::operation params {               \
    logLine(log);                                                \
    return ::function args;                                      \
  }
#include "service/forward_table.hh"
#undef FORWARD
