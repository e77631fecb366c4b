/*
 * Starts a program in a forked child with a chosen working directory, extra or removed environment
 * variables, stdin and stdout sent to /dev/null, and stderr sent to a temporary file. spawn
 * returns a Proc that holds the pid and that file's path. stderrText rereads the whole file on
 * each call and waitForOutput polls it; wait reaps the child, or kills it once the timeout has
 * passed.
 */
#pragma once
// Runs a program for tests: arguments, working directory, extra environment, captured stderr.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zs::test {

struct Proc {
  pid_t pid = -1;
  std::string errFile;

  // Waits up to `timeout`; returns the exit code, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      // Polls every 20 ms. A child killed by a signal reports 128 plus the signal number, as a
      // shell does: SIGTERM (15) gives 143.
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Killing and then waiting without WNOHANG makes sure the child has been reaped before -1 is
    // returned.
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }
  std::string stderrText() const {
    std::string out;
    int fd = open(errFile.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }
  // Polls stderr until it contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (stderrText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

inline Proc spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& env = {}) {
  Proc p;
  char tmpl[] = "/tmp/zs-proc-err-XXXXXX";
  // mkstemp creates and opens the file; the child writes its stderr to it, the parent closes its
  // copy after the fork, and the file is not deleted here.
  int efd = mkstemp(tmpl);
  p.errFile = tmpl;
  p.pid = fork();
  if (p.pid == 0) {
    // Exit code 126 means the directory change failed and 127 means execv failed; wait reports
    // both as ordinary exit codes.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(efd, 2);
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    // "-NAME" removes NAME from the environment.
    for (auto& e : env) {
      // putenv keeps the pointer rather than a copy; the strings in env stay alive in the child
      // until execv replaces the process image.
      if (!e.empty() && e[0] == '-') unsetenv(e.c_str() + 1);
      else putenv(const_cast<char*>(e.c_str()));
    }
    // argv[0] is the executable path itself, followed by args.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(efd);
  return p;
}

}  // namespace zs::test
