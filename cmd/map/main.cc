#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmd/map/map_command.h"

int main(int argc, char** argv) {
  // A reader that goes away ends the pass-through with an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return geotrace::RunGeotraceMap(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO,
                                  geotrace::FetchPageFromService);
}
