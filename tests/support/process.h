// Running a program from a test: with its input from a pipe (no terminal), or on a
// pseudo-terminal with typed input.
#pragma once
#include <string>
#include <vector>

struct TProcessResult {
  int ExitCode = -1;  // -1 when the program did not exit normally
  std::string Out;    // standard output (on a terminal: everything the terminal showed)
  std::string Err;    // standard error (empty on a terminal)
};

// Runs argv[0] with its standard input fed from input (a pipe, so not a terminal).
TProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::string& workDir = "");

// Runs argv[0] on a new pseudo-terminal (standard input, output and error all on it) with
// typed already waiting as keyboard input.
TProcessResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& typed,
                             const std::string& workDir = "");

// Runs argv[0] on a new pseudo-terminal like RunOnTerminal, with nothing typed; once the
// terminal shows waitFor, stops the program with sig: SIGINT is typed as Ctrl-C, any other
// signal is sent to the program.
TProcessResult StopOnTerminal(const std::vector<std::string>& argv, const std::string& waitFor, int sig);
