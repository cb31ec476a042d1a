/*
 * Checks that readiness is announced as a datagram to a Unix socket, whose name is passed directly
 * or taken from NOTIFY_SOCKET. The tests bind a receiver to an abstract name holding the process
 * id, point the variable at it and read back what arrived. The variable belongs to the whole
 * process, so the test that sets it also clears it before and after.
 */
#include "daemon/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/unique_fd.h"

namespace {

// A datagram socket bound to an abstract name of this process, so no file is left behind.
qo::base::UniqueFd bound_receiver(const std::string& name) {
  qo::base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, name.size());
  // The length covers the leading zero byte that marks an abstract name and the name itself, no
  // more: trailing zeros would count as part of the name.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << errno;
  return fd;
}

std::string received(const qo::base::UniqueFd& fd) {
  char buffer[64];
  ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  // With nothing waiting, MSG_DONTWAIT makes recv fail at once, which is reported as an empty
  // string.
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

TEST(Readiness, NamesThatAreNeitherAPathNorAnAbstractSocketAreRefused) {
  for (std::string name : {std::string(), std::string("relative/notify"),
                           "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x'),
                           "@" + std::string(sizeof(sockaddr_un::sun_path), 'x')}) {
    auto sent = qo::daemon::send_notification(name, "READY=1");
    ASSERT_FALSE(sent.has_value()) << name;
    EXPECT_EQ(sent.error().os_errno, EINVAL) << name;
  }
}

TEST(Readiness, AnAbsentListenerIsAnError) {
  auto sent = qo::daemon::send_notification(
      "@qo-readiness-test-nobody-" + std::to_string(::getpid()), "READY=1");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().os_errno, ECONNREFUSED);
}

TEST(Readiness, ReadyGoesToTheSocketTheVariableNames) {
  std::string name = "qo-readiness-test-" + std::to_string(::getpid());
  qo::base::UniqueFd receiver = bound_receiver(name);

  ::unsetenv("NOTIFY_SOCKET");
  auto unset = qo::daemon::notify_ready();
  ASSERT_TRUE(unset.has_value());
  // An unset variable is a success that carries false: nobody asked to be told.
  EXPECT_FALSE(*unset);
  EXPECT_EQ(received(receiver), "");

  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  auto set = qo::daemon::notify_ready();
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_TRUE(*set);
  EXPECT_EQ(received(receiver), "READY=1");
}

}  // namespace
