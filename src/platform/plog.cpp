/*
 * Formats each log line with a timestamp (in service form also the source file's base name and
 * line) and a closing newline, then under one mutex appends it to the test capture buffer or
 * writes and flushes it to the log file or standard error.
 */
#include "platform/plog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "platform/text.h"

namespace zs::plog {

namespace {
std::mutex mu;
FILE* out = nullptr;  // null: standard error
bool serviceForm = false;
bool capturing = false;
std::string captured;
}  // namespace

void write(std::string_view msg, const char* file, int line) {
  std::string text = formatLogStamp(std::chrono::system_clock::now(), serviceForm) + " ";
  if (serviceForm && file) {
    const char* base = std::strrchr(file, '/');
    text += fmt::format("{}:{}: ", base ? base + 1 : file, line);
  }
  text.append(msg);
  if (text.empty() || text.back() != '\n') text += '\n';
  // Formatting happens before locking; only the capture or write is serialized, so concurrent
  // lines never interleave.
  std::lock_guard lk(mu);
  if (capturing) {
    captured += text;
    return;
  }
  FILE* f = out ? out : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

bool redirectToFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return false;
  std::lock_guard lk(mu);
  if (out) std::fclose(out);
  out = f;
  serviceForm = true;
  return true;
}

bool redirectStderrToLog() {
  std::lock_guard lk(mu);
  // Needs redirectToFile first; without an open file there is nothing to duplicate onto.
  if (!out) return false;
  return dup2(fileno(out), STDERR_FILENO) >= 0;
}

void captureForTest(bool on) {
  std::lock_guard lk(mu);
  capturing = on;
  captured.clear();
}

std::string takeCaptured() {
  std::lock_guard lk(mu);
  std::string s;
  s.swap(captured);
  return s;
}

}  // namespace zs::plog
