#pragma once
// Process and OS facts: executable location, environment, host and account names, files.
#include <optional>
#include <string>

#include "platform/error.h"

namespace zs::sys {

// Directory holding the running executable; nullopt when it cannot be read.
std::optional<std::string> executableDir();
std::optional<std::string> currentDir();
Status changeDir(const std::string& dir);

// Environment variable text; empty when unset.
std::string getenv(const char* name);

std::string hostName();     // empty when unreadable
std::string accountName();  // empty when unreadable

Status mkdirAll(const std::string& path, unsigned mode = 0755);
bool fileExists(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Writes via a temporary file in the same directory and renames, so a crash never leaves half a file.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
Status renameFile(const std::string& from, const std::string& to);
// errno text in Go's style ("open x: no such file or directory").
Error osError(const std::string& op, const std::string& path, int err);

}  // namespace zs::sys
