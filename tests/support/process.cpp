/*
 * Starts test programs with fork and execve, either running one to completion with both output
 * streams read through pipes, or keeping one in the background with its output in temporary files.
 * The argv and environment arrays are built before fork, so the child only moves descriptors, runs
 * the optional InChild hook and calls execve. A failed chdir or execve exits with 127.
 * run_signalled adds a wait for the program's first file before it sends a signal.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/signals.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velkin::testing {

namespace {
// Copies the current environment, drops each entry whose name `env` overrides, then appends `env`;
// with PATH=/bin inherited and {PATH: /x} given, only PATH=/x remains, at the end.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && env.count(entry.substr(0, eq)) != 0) continue;
    out.push_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// execve's arrays, built before fork so that the child only calls execve.
struct ExecArgs {
  // The char pointers point into this object's own strings, which are complete before any pointer
  // is taken, so the object must stay alive and unchanged until execve.
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env)
      : env_strings(environment_with(env)), argv_strings{program} {
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  std::vector<std::string> env_strings, argv_strings;
  std::vector<char*> envp, argv;
};

}  // namespace

InChild file_size_limit(rlim_t bytes) {
  return [bytes] {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit changes; the hard limit read back by getrlimit is kept.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    base::set_signal_action(SIGXFSZ, SIG_DFL);
  };
}

InChild broken_pipe_on(int fd) {
  return [fd] {
    // The read end is closed at once, so any write to `fd` fails with EPIPE or raises SIGPIPE.
    int ends[2];
    // Status 126 tells a failed hook apart from the 127 of a failed chdir or execve.
    if (::pipe(ends) != 0) ::_exit(126);
    ::close(ends[0]);
    ::dup2(ends[1], fd);
    ::close(ends[1]);
    base::set_signal_action(SIGPIPE, SIG_DFL);
  };
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& cwd,
                          const InChild& in_child) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec leaves the program only the copies on 1 and 2. Once the parent has closed its
  // write ends, its reads reach end of file when the child exits.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is prepared before fork.
  const ExecArgs exec(program, args, env);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (in_child) in_child();
    ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  // Both pipes are drained together, so a child that fills one of them cannot stall while the
  // other is read. A stream counts as done at end of file or on a read error.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}


ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd,
                           const InChild& in_child) {
  // The process id and a counter give each child of this test process its own pair of output
  // files.
  static int counter = 0;
  std::string base = "/tmp/velkin-child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  const ExecArgs exec(program, args, env);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The child starts with default signal handling whatever the test runner blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (in_child) in_child();
    ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
}

// Kills and reaps a child that still runs, then deletes its output files, so out() and err() must
// be read before destruction.
ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

// Once the child is reaped its pid may belong to another process, so nothing is sent.
void ChildProcess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

// Blocks only on the first call; the status is cached for later calls and for the destructor.
int ChildProcess::wait() {
  if (!reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    reaped_ = true;
  }
  return status_;
}

// Polls with WNOHANG every 20 ms and checks at least once, even for a zero timeout; a child reaped
// earlier returns true at once.
bool ChildProcess::exited_within(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

// 1 << 20 is 1,048,576 bytes, the 1 MiB limit of the full-disk case.
std::vector<CutShort> cut_short_runs() {
  return {
      {"interrupt", SIGINT, {}, -1},
      {"termination", SIGTERM, {}, -1},
      {"file system full", 0, file_size_limit(1 << 20), 1},
  };
}

ProcessResult run_signalled(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::string& cwd,
                            const std::string& folder, int sig, const InChild& in_child) {
  // If the wait below throws, the child's destructor kills and reaps it.
  ChildProcess child(program, args, env, cwd, in_child);
  if (sig != 0) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (names_in(folder).empty()) {
      if (std::chrono::steady_clock::now() > limit) {
        throw std::runtime_error("nothing written to " + folder);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    child.signal(sig);
  }
  ProcessResult result;
  result.status = child.wait();
  result.out = child.out();
  result.err = child.err();
  return result;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back before the
// socket is closed.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace velkin::testing
