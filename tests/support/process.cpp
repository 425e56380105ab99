/*
 * Runs a test's child program in one of two ways. One is over three pipes, where the parent feeds
 * standard input and drains standard output and error in a single poll loop. The other is on a
 * pseudo-terminal, whose master side the parent reads until the program closes it. ExecChild is
 * the shared child side after fork. Each runner collects all output first and only then reaps the
 * child with WaitExit.
 */
#include "tests/support/process.h"

#include <signal.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {
// argv[0] must be a path because execv does no PATH search. Exit code 126 marks a failed chdir and
// 127 a failed exec, and the parent sees both as ordinary exit codes.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const std::string& workDir) {
  if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Retries waitpid when a signal interrupts it. A child ended by a signal gives -1.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                          const std::string& workDir) {
  // A child that exits before reading all its input must not take the test down with
  // SIGPIPE: the write then fails with EPIPE and the input is closed. The child gets the
  // default action back.
  static const bool pipeSignalIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)pipeSignalIgnored;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // All six pipe ends are closed after dup2, so the child holds only descriptors 0, 1 and 2. A
    // leftover write end in the child would keep the parent's reads from ever reaching end of
    // file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    ExecChild(argv, workDir);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  TProcessResult r;
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // Non-blocking input lets a large write return partly instead of stalling while the child
    // itself waits on a full output pipe.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = out[0], errFd = err[0];
  // The loop ends only when both output pipes have reached end of file or failed; input may still
  // be pending then and is closed afterwards.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // The input pipe is closed when a write fails (EPIPE once the child stopped reading) or
        // when all input has been sent, so the child reads end of file.
        if (w < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == outFd ? r.Out : r.Err).append(buf, static_cast<size_t>(got));
      } else {
        // A read of 0 (end of file) or an error closes that stream and removes it from the next
        // poll.
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  r.ExitCode = WaitExit(pid);
  return r;
}

TProcessResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& typed,
                             const std::string& workDir) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) ExecChild(argv, workDir);
  // The terminal keeps what is typed until the program reads it.
  if (!typed.empty() && write(master, typed.data(), typed.size()) < 0) throw std::runtime_error("write to terminal failed");
  TProcessResult r;
  char buf[4096];
  for (;;) {
    ssize_t got = read(master, buf, sizeof buf);
    if (got > 0) r.Out.append(buf, static_cast<size_t>(got));
    else if (got < 0 && errno == EINTR) continue;
    else break;  // EIO once the program has exited and closed the terminal
  }
  close(master);
  r.ExitCode = WaitExit(pid);
  return r;
}

TProcessResult StopOnTerminal(const std::vector<std::string>& argv, const std::string& waitFor, int sig) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) ExecChild(argv, "");
  TProcessResult r;
  bool sent = false;
  char buf[4096];
  for (;;) {
    ssize_t got = read(master, buf, sizeof buf);
    if (got > 0) r.Out.append(buf, static_cast<size_t>(got));
    else if (got < 0 && errno == EINTR) continue;
    else break;
    // The search runs over everything shown so far, so waitFor may arrive split across reads. The
    // signal goes out only once.
    if (!sent && r.Out.find(waitFor) != std::string::npos) {
      sent = true;
      if (sig == SIGINT) {
        const char ctrlC = 0x03;  // the terminal turns it into SIGINT for the program
        if (write(master, &ctrlC, 1) < 0) throw std::runtime_error("write to terminal failed");
      } else {
        kill(pid, sig);
      }
    }
  }
  close(master);
  r.ExitCode = WaitExit(pid);
  return r;
}
