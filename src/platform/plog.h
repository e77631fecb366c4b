#pragma once
// The process log: diagnostic lines with bracketed tags. Desktop form goes to standard error
// as "YYYY/MM/DD HH:MM:SS msg"; the service form goes to a file with microseconds and file:line.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zs::plog {

void write(std::string_view msg, const char* file = nullptr, int line = 0);
// Sends the log to `path` (appending) in the service form. False when the file cannot be opened.
bool redirectToFile(const std::string& path);
// Duplicates standard error onto the log file so crash reports land there too.
bool redirectStderrToLog();
// For tests: capture lines in memory instead of writing them.
void captureForTest(bool on);
std::string takeCaptured();

}  // namespace zs::plog

#define ZLOG(...) ::zs::plog::write(::fmt::format(__VA_ARGS__), __FILE__, __LINE__)
