// What the fuzz targets share: a private temporary folder for the run that is removed however
// the run ends (the time limit, Ctrl-C, a crash), since libFuzzer leaves through _Exit and abort.
#pragma once

#include <tinyxml.h>

#include <string>

namespace orvi::fuzz {

// A fresh folder under the temporary directory; a watcher process removes it once this process
// is gone. Aborts when the folder cannot be made.
std::string MakeRunFolder();

// Parses `text` with TinyXML from memory that ends at a page that cannot be read. TinyXML is not
// built with the sanitizer: a read past the text it is given lands in whatever an earlier input
// left in that memory, and shows only now and then; here it faults at once, whatever ran before.
void ParseBeforeAGuardPage(const std::string& text, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

}  // namespace orvi::fuzz
