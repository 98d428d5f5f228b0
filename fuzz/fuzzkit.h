// What the fuzz targets share: a private temporary folder for the run that is removed however
// the run ends (the time limit, Ctrl-C, a crash), since libFuzzer leaves through _Exit and abort.
#pragma once

#include <string>

namespace orvi::fuzz {

// A fresh folder under the temporary directory; a watcher process removes it once this process
// is gone. Aborts when the folder cannot be made.
std::string MakeRunFolder();

}  // namespace orvi::fuzz
