// Taking a caller's pipe: only from a process that holds the call's connection, and only the read
// end of an anonymous pipe. This process plays the caller: a socket of its own stands for the
// connection.
#include "daemon/caller_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace {

using qo::base::UniqueFd;

std::uint64_t inode_of(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return status.st_ino;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

// A process that holds nothing of ours (it closes every descriptor), until it is killed.
struct Stranger {
  pid_t pid = -1;
  Stranger() {
    Pipe closed;
    pid = ::fork();
    if (pid == 0) {
      const auto kept = static_cast<unsigned>(closed.write.get());
      ::close_range(0, kept - 1, 0);
      ::close_range(kept + 1, ~0U, 0);
      ::close(static_cast<int>(kept));
      ::pause();
      ::_exit(0);
    }
    closed.write.reset();
    char byte;
    // End of file once the child has closed its copy, the last of its descriptors.
    EXPECT_EQ(::read(closed.read.get(), &byte, 1), 0);
  }
  ~Stranger() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(CallerPipe, TakenOnlyFromTheCallerAndOnlyAnAnonymousPipesReadEnd) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  UniqueFd connection(sockets[0]), other_socket(sockets[1]);
  const std::uint64_t connection_inode = inode_of(connection.get());
  Pipe pipe;
  const std::string fifo_path = ::testing::TempDir() + "caller_pipe_fifo";
  ::unlink(fifo_path.c_str());
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  UniqueFd fifo(::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  Stranger stranger;
  const auto me = static_cast<std::uint32_t>(::getpid());

  struct Case {
    const char* what;
    std::optional<std::uint32_t> pid;
    std::optional<int> fd;
    std::optional<int> connection_fd;
    int error;  // 0: taken
  };
  const Case cases[] = {
      {"the read end of a pipe", me, pipe.read.get(), connection.get(), 0},
      {"the write end", me, pipe.write.get(), connection.get(), EINVAL},
      {"a named pipe", me, fifo.get(), connection.get(), EINVAL},
      {"a file", me, file.get(), connection.get(), EINVAL},
      {"the connection itself", me, connection.get(), connection.get(), EINVAL},
      {"with another socket as proof", me, pipe.read.get(), other_socket.get(), EPERM},
      {"with a pipe as proof", me, pipe.read.get(), pipe.read.get(), EPERM},
      {"from a process without the connection", static_cast<std::uint32_t>(stranger.pid), 0,
       connection.get(), EPERM},
      {"a descriptor the caller does not have", me, 1000, connection.get(), EINVAL},
      {"without a pid", std::nullopt, pipe.read.get(), connection.get(), EINVAL},
      {"without a connection", me, pipe.read.get(), std::nullopt, EINVAL},
      {"with a negative descriptor", me, -1, connection.get(), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qo::api::CallerPipe request{.pid = c.pid, .fd = c.fd, .connection_fd = c.connection_fd};
    auto taken = qo::daemon::take_caller_pipe(request, connection_inode);
    if (c.error != 0) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().os_errno, c.error) << taken.error().text();
      continue;
    }
    ASSERT_TRUE(taken) << taken.error().text();
    // The same pipe: what goes in comes out of the taken descriptor.
    EXPECT_EQ(inode_of(taken->get()), inode_of(pipe.read.get()));
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(taken->get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  }
  // A process that is gone.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  qo::api::CallerPipe request{.pid = static_cast<std::uint32_t>(gone),
                              .fd = pipe.read.get(),
                              .connection_fd = connection.get()};
  EXPECT_FALSE(qo::daemon::take_caller_pipe(request, connection_inode));
  ::unlink(fifo_path.c_str());
}

}  // namespace
