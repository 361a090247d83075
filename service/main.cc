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

namespace {

void printUsage(FILE* out) {
  std::fprintf(out,
               "usage: EngineService [SETTINGS_FILE]\n"
               "Serves the Th_... operations (rpc/Engine.thrift) on a TCP port, Thrift\n"
               "binary protocol, and forwards them to the controller's NML buffers.\n"
               "  SETTINGS_FILE  INI settings (README.md, \"Settings file\"); without it\n"
               "                 %s if that exists,\n"
               "                 else the built-in values. A name starting with - follows --.\n"
               "  -h, --help     this text\n"
               "Log lines on standard output, diagnostics on standard error. Runs until a\n"
               "signal stops it (SIGTERM; SIGINT: Ctrl-C). Exit status: 2 for a bad\n"
               "command line or settings file, 1 when the port cannot be listened on or\n"
               "serving ends.\n",
               kDefaultSettingsPath);
}

// The settings file named on the command line (nullptr: none), or false
// with the exit status in *code: 0 after --help, 2 for a bad command line.
bool parseCommandLine(int argc, char** argv, const char** file, int* code) {
  *file = nullptr;
  int i = 1;
  if (i < argc && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)) {
    printUsage(stdout);
    *code = 0;
    return false;
  }
  const char* wrong = nullptr;
  if (i < argc && std::strcmp(argv[i], "--") == 0) ++i;
  else if (i < argc && argv[i][0] == '-') wrong = "unknown option";
  if (!wrong && i < argc) *file = argv[i++];
  if (!wrong && i < argc) wrong = "extra argument";
  if (wrong) {
    std::fprintf(stderr, "EngineService: %s %s\n", wrong, argv[i]);
    printUsage(stderr);
    *code = 2;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  openStandardDescriptors();  // before anything opens a file
  handleEndingSignals();      // before any thread starts
  // Whole lines, written as soon as the writer thread gets to them: log
  // readers follow the output live.
  startLogWriter();
  const char* file = nullptr;
  if (int code = 0; !parseCommandLine(argc, argv, &file, &code)) return code;
  const bool named = file != nullptr;
  ServiceSettings settings;
  std::string error;
  if (!loadServiceSettings(named ? file : kDefaultSettingsPath, named, &settings, &error)) {
    std::fprintf(stderr, "EngineService: %s\n", error.c_str());
    return 2;
  }
  {
    // Fits: loadServiceSettings refuses an nml_file emc_nmlfile cannot hold.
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
