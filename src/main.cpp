/*
 * Hands the command line to zs::app::run and returns its exit code.
 */
#include "app/app.h"

int main(int argc, char** argv) { return zs::app::run(argc, argv); }
