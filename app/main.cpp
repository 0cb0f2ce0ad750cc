/*
 * Hands the command line to ProcessMain, whose result becomes the exit code.
 */
#include "process/ProcessMain.h"

int main(int argc, char** argv) { return ProcessMain(argc, argv); }
