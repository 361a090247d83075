// EngineService: the RPC service through which clients control the machine.
//   EngineService [SETTINGS_FILE]
// Without an argument the settings come from kDefaultSettingsPath when that
// file exists, else every setting keeps its built-in default.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "EngineService.h"
#include "link/shcom.hh"
#include "nml/config.hh"
#include "service/handler.hh"
#include "service/log.hh"
#include "service/process.hh"
#include "service/server.hh"
#include "service/settings.hh"

int main(int argc, char** argv) {
  openStandardDescriptors();  // before anything opens a file
  handleEndingSignals();      // before any thread starts
  // Whole lines, written as soon as the writer thread gets to them: log
  // readers follow the output live.
  startLogWriter();
  if (argc > 2) {
    std::fputs("usage: EngineService [SETTINGS_FILE]\n", stderr);
    return 2;
  }
  const bool named = argc == 2;
  ServiceSettings settings;
  std::string error;
  if (!loadServiceSettings(named ? argv[1] : kDefaultSettingsPath, named, &settings, &error)) {
    std::fprintf(stderr, "EngineService: %s\n", error.c_str());
    return 2;
  }
  if (settings.nml_file.empty() || settings.nml_file.size() >= sizeof emc_nmlfile) {
    std::fprintf(stderr, "EngineService: nml_file must hold 1 to %zu characters\n",
                 sizeof emc_nmlfile - 1);
    return 2;
  }
  {
    LinkLock lock;
    std::strcpy(emc_nmlfile, settings.nml_file.c_str());
  }
  // Connecting fails without a word on the log but "init nml ret=-1": say
  // why, when the reason is the file. The service still starts and retries.
  std::string text;
  if (!nmlReadConfig(settings.nml_file.c_str(), &text, &error)) {
    std::fprintf(stderr, "EngineService: warning: cannot read NML file %s: %s\n",
                 settings.nml_file.c_str(), error.c_str());
  }
  std::string().swap(text);

  auto handler = std::make_shared<EngineServiceHandler>(settings);
  handler->Th_init();  // a failure is logged; the service serves either way
  auto processor = std::make_shared<EngineThrift::Interface::EngineServiceProcessor>(handler);
  auto server = makeServer(processor, settings.port);
  return runServer(*server, "EngineService");
}
