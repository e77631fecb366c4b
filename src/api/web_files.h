#pragma once
// The console files built into the executable (generated at build time from web/dist, or from
// web/placeholder while the console is not built).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zs::api {

struct EmbeddedFile {
  std::string_view path;  // relative to the console root, "/"-separated ("assets/app.js")
  std::string_view data;
};

struct EmbeddedFS {
  std::vector<EmbeddedFile> files;

  const EmbeddedFile* open(std::string_view path) const {
    for (auto& f : files)
      if (f.path == path) return &f;
    return nullptr;
  }
  bool empty() const { return files.empty(); }
};

// The files generated into the build.
const EmbeddedFS& embeddedWebFiles();

}  // namespace zs::api
