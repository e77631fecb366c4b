/*
 * Thin wrappers over POSIX calls for paths, the environment, host and account names, and files;
 * each failure becomes an Error built by osError in the form "op path: message".
 */
#include "platform/system.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zs::sys {

Error osError(const std::string& op, const std::string& path, int err) {
  // Go spells errno texts in lower case ("no such file or directory").
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(fmt::format("{} {}: {}", op, path, msg));
}

std::optional<std::string> executableDir() {
  char buf[PATH_MAX];
  // readlink does not terminate the text, so one byte is left spare and its returned length is
  // used; "/opt/app/bin" gives "/opt/app", and a file at the root gives "/".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::optional<std::string> currentDir() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

Status changeDir(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return osError("chdir", dir, errno);
  return {};
}

std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string hostName() {
  char buf[256] = {0};
  // The buffer starts zeroed and one byte is held back, so a truncated name still ends in a
  // terminator.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string accountName() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // Falls back to $USER when the account has no password entry.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) return res->pw_name;
  return sys::getenv("USER");
}

// Makes each prefix that ends before a slash, then the whole path: "a/b/c" tries "a", "a/b",
// "a/b/c". An entry that already exists is accepted only if stat shows it is a directory.
Status mkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    // i > 0 skips the leading slash of an absolute path, which would give an empty prefix.
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", cur, errno);
      struct stat st;
      if (stat(cur.c_str(), &st) != 0) return osError("stat", cur, errno);
      if (!S_ISDIR(st.st_mode)) return osError("mkdir", cur, ENOTDIR);
    }
  }
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Result<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // errno is saved before close can change it.
      int e = errno;
      close(fd);
      return osError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary sits beside the target, so rename replaces it within one filesystem; the pid
  // keeps two processes from sharing one temporary.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", tmp, errno);
  // open's mode is reduced by the umask and ignored for an existing file, so the mode is set
  // again.
  fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return osError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // Data is flushed before the rename, so the name never points at a file whose contents are not
  // yet on disk.
  if (fsync(fd) != 0 || close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return osError("write", path, e);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return osError("rename", path, e);
  }
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return osError("rename", from, errno);
  return {};
}

}  // namespace zs::sys
