#include "fuzz/fuzzkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace orvi::fuzz {

std::string MakeRunFolder() {
  std::string dir = (std::filesystem::temp_directory_path() / "orvi-fuzz-XXXXXX").string();
  int alive[2];
  if (!::mkdtemp(dir.data()) || ::pipe2(alive, O_CLOEXEC) != 0) std::abort();
  pid_t watcher = ::fork();
  if (watcher == 0) {
    // The write end closes when the fuzzer ends, whichever way: then the read sees end of file.
    ::close(alive[1]);
    char byte;
    while (::read(alive[0], &byte, 1) != 0) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ::_exit(0);
  }
  ::close(alive[0]);
  if (watcher < 0) std::abort();
  return dir;  // alive[1] stays open for the life of the process
}

}  // namespace orvi::fuzz
