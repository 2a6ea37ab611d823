#include "base/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velkin::base {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process and returns how it ended, with what it
// wrote to the pipe whose write end it is given.
struct Ending {
  int status = 0;
  std::string said;
};

template <class F>
Ending in_child(F body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  Ending out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &out.status, 0);
  return out;
}

void say(int fd, const char* text) {
  (void)!::write(fd, text, std::char_traits<char>::length(text));
}

TEST(ShutdownSignals, FirstIsTakenLaterOnesAreSwallowedAndAfterwardsOneEndsTheProcess) {
  const Ending ending = in_child([](int fd) {
    {
      ShutdownSignals signals;
      ::kill(::getpid(), SIGTERM);  // arrives before anyone waits, as during start-up
      if (!signals.wait(1000ms)) ::_exit(3);
      say(fd, "taken ");
      ::kill(::getpid(), SIGINT);  // while shutting down: swallowed
    }
    say(fd, "released ");
    ::kill(::getpid(), SIGTERM);
    say(fd, "survived");
  });
  EXPECT_EQ(ending.said, "taken released ");
  ASSERT_TRUE(WIFSIGNALED(ending.status)) << "exited with " << WEXITSTATUS(ending.status);
  EXPECT_EQ(WTERMSIG(ending.status), SIGTERM);
}

}  // namespace
}  // namespace velkin::base
