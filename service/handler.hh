// EngineServiceHandler: the service's one implementation of every RPC
// operation. It holds only the settings its operations use (made when the
// handler is); the state behind its operations is process-wide and guarded
// where it lives:
//   - the controller link's channels, status record and texts: the link's
//     locks (link/shcom.hh). Every link function takes what it needs; no
//     lock of the link is held while another buffer than the one being
//     read is waited for, so a controller stuck holding its status buffer
//     delays no command, E-stop included.
//   - connecting (Th_init): tryNml lets one caller connect at a time; a
//     Th_init arriving meanwhile waits for that attempt and returns its
//     result. It never holds the link lock while it sleeps between
//     attempts, so commands of other clients (E-stop above all) get through
//     while a Th_init waits for a controller that is down. Attaching the
//     shared-memory block is serialised in connectmemory (memory.hh).
//   - SDO result files and the circle-check recorder: their own locks
//     (sdo.hh, circle_check.hh), which no other operation waits for.
// No operation holds a lock while another one waits for the controller.
#pragma once

#include <cstdint>
#include <string>

#include "EngineService.h"
#include "service/sdo.hh"
#include "service/settings.hh"

class EngineServiceHandler : virtual public EngineThrift::Interface::EngineServiceIf {
 public:
  // With the settings' RTAPI key, circle-check file and SDO settings.
  explicit EngineServiceHandler(const ServiceSettings& settings);
  ~EngineServiceHandler() override = default;

  // Connects to the controller (each phase up to 10 attempts a second apart),
  // opening anew the buffers the controller made anew, and then attaches
  // the shared-memory block (again, when its segment was made anew). 0 when
  // both are in place; -1 otherwise (logged "init nml ret=-1" or "init mem
  // ret=-1"). A call while another client's is connecting waits for that
  // attempt and returns its result.
  int32_t Th_init() override;
  // Status snapshot; left as passed in when no status record is attached.
  void Th_updateStatus(EngineThrift::Interface::Th_EMC_STAT& _return) override;
  // The next error or operator message, once; three empty texts when none.
  void Th_updateError(EngineThrift::Interface::Th_errorMessage& _return) override;
  void Th_getEngineVersion(std::string& _return) override;

  // The forwarding operations (forward_table.hh): log line, then the
  // link function's result (link/shcom.hh says what each value means); and
  // the circle check and the six SDO operations (circle_check.hh, sdo.hh).
#define FORWARD(result, operation, log, function, params, args) result operation params override;
#define FORWARD_SERVICE(result, operation, log, call, params, args, result_line) \
  result operation params override;
#include "service/forward_table.hh"
#undef FORWARD
#undef FORWARD_SERVICE

 private:
  const int rtapi_key_;
  const std::string circle_file_;
  SdoRunner sdo_;
};
