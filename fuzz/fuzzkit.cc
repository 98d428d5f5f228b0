#include "fuzz/fuzzkit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

void ParseBeforeAGuardPage(const std::string& text, TiXmlEncoding encoding) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t span = (text.size() + page - 1) / page * page;
  void* map = ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) std::abort();
  char* guard = static_cast<char*>(map) + span;
  if (::mprotect(guard, page, PROT_NONE) != 0) std::abort();
  char* start = guard - text.size();
  std::memcpy(start, text.data(), text.size());
  {
    TiXmlDocument doc;
    doc.Parse(start, nullptr, encoding);
  }
  ::munmap(map, span + page);
}

}  // namespace orvi::fuzz
