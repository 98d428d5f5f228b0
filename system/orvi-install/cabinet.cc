#include "system/orvi-install/cabinet.h"

#include <libgcab.h>
#include <sys/stat.h>

#include <memory>

namespace orvi::install {
namespace {

template <typename T>
struct GObjectFree {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectFree<T>>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};

// The cabinet's names are only keys the manifest refers to; anything that reads like a path
// (a separator, "." or "..", a control character) has no business in a package.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '\\' || c == '/' || c == 0x7F) return false;
  return true;
}

template <typename Fn>
void ForEachFile(GCabCabinet* cabinet, Fn fn) {
  GPtrArray* folders = gcab_cabinet_get_folders(cabinet);
  for (guint i = 0; folders && i < folders->len; ++i) {
    GSList* list = gcab_folder_get_files(GCAB_FOLDER(g_ptr_array_index(folders, i)));
    for (GSList* at = list; at; at = at->next) fn(GCAB_FILE(at->data));
    g_slist_free(list);
  }
}

}  // namespace

bool ReadCabinet(const std::string& hostPath, const CabinetLimits& limits, CabinetFiles* files,
                 std::string* why) {
  files->clear();
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "no such package file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > limits.maxCabinetBytes) {
    *why = "the package is larger than " + std::to_string(limits.maxCabinetBytes) + " bytes";
    return false;
  }

  GPtr<GFile> file(g_file_new_for_path(hostPath.c_str()));
  GError* raw = nullptr;
  GPtr<GFileInputStream> in(g_file_read(file.get(), nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (!in) {
    *why = std::string("cannot read the package: ") + error->message;
    return false;
  }
  GPtr<GCabCabinet> cabinet(gcab_cabinet_new());
  raw = nullptr;
  if (!gcab_cabinet_load(cabinet.get(), G_INPUT_STREAM(in.get()), nullptr, &raw)) {
    error.reset(raw);
    *why = std::string("not a cabinet: ") + (raw ? raw->message : "unreadable");
    return false;
  }

  // Names, count and sizes are known from the directory, before any data is decompressed.
  size_t count = 0;
  uint64_t total = 0;
  std::string bad;
  ForEachFile(cabinet.get(), [&](GCabFile* entry) {
    std::string name = gcab_file_get_name(entry) ? gcab_file_get_name(entry) : "";
    uint64_t size = gcab_file_get_size(entry);
    ++count;
    total += size;
    if (!bad.empty()) return;
    if (!PlainName(name)) bad = "the package holds a file named \"" + name + "\", which is not a plain file name";
    else if (files->count(name)) bad = "the package holds \"" + name + "\" twice";
    else if (size > limits.maxFileBytes) bad = "\"" + name + "\" is larger than " + std::to_string(limits.maxFileBytes) + " bytes";
    else (*files)[name];
  });
  if (bad.empty() && count > limits.maxFiles)
    bad = "the package holds more than " + std::to_string(limits.maxFiles) + " files";
  if (bad.empty() && total > limits.maxTotalBytes)
    bad = "the package unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes";
  if (!bad.empty()) {
    files->clear();
    *why = bad;
    return false;
  }

  raw = nullptr;
  if (!gcab_cabinet_extract_simple(cabinet.get(), nullptr, nullptr, nullptr, nullptr, &raw)) {
    error.reset(raw);
    files->clear();
    *why = std::string("the package is damaged: ") + (raw ? raw->message : "cannot unpack");
    return false;
  }
  ForEachFile(cabinet.get(), [&](GCabFile* entry) {
    GBytes* bytes = gcab_file_get_bytes(entry);
    auto& data = (*files)[gcab_file_get_name(entry)];
    if (!bytes) return;
    gsize size = 0;
    auto* p = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
    data.assign(p, p + size);
  });
  return true;
}

}  // namespace orvi::install
