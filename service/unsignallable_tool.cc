// A stand-in for a program that sudo runs as root and that ignores SIGTERM,
// for the tests of what a service that is not root cannot end. Installed
// setuid root and started by an ordinary account, it makes its real, saved
// and effective user ids root, so that the account may no longer signal it,
// ignores SIGTERM, and then writes its pid to the file PID_FILE. It ends by
// a signal from root, or by itself after 60 s, so that a test that died
// cannot leave it behind for long. Exit status 1 when it could not become
// root (the setuid bit was not honoured).
//
//   unsignallable_tool PID_FILE
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: unsignallable_tool PID_FILE\n");
    return 2;
  }
  signal(SIGTERM, SIG_IGN);
  if (setresuid(0, 0, 0) != 0) return 1;
  // Whole or not at all, for a reader that waits for it.
  const std::string file = argv[1], part = file + ".part";
  FILE* out = fopen(part.c_str(), "w");
  if (out == nullptr) return 1;
  fprintf(out, "%d\n", static_cast<int>(getpid()));
  if (fclose(out) != 0 || rename(part.c_str(), file.c_str()) != 0) return 1;
  const time_t end = time(nullptr) + 60;
  while (time(nullptr) < end) sleep(1);
  return 0;
}
