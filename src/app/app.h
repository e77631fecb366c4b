#pragma once
namespace zs::app {
// The whole process: command line, one-shot requests, mode, server body. Returns the exit code.
int run(int argc, char** argv);
}  // namespace zs::app
