#include "launcher/namespace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/fds.h"

namespace qo::launcher {

namespace {
constexpr std::string_view LOG_TARGET = "sandbox::unshare::namespace";
}

std::string_view namespace_name(Namespace kind) {
  switch (kind) {
    case Namespace::MountNs:
      return "MountNs";
    case Namespace::UtsNs:
      return "UtsNs";
    case Namespace::IpcNs:
      return "IpcNs";
    case Namespace::UserNs:
      return "UserNs";
    case Namespace::PidNs:
      return "PidNs";
    case Namespace::NetNs:
      return "NetNs";
    case Namespace::CgroupNs:
      return "CgroupNs";
  }
  return "UnknownNs";
}

base::IoResult<> enable_user_namespaces() {
  // Read once per process rather than twice per launch: the limit is a host setting made at
  // boot. Should an operator lower it to 0 later, the launch's clone fails and says so.
  static std::atomic<bool> allowed{false};
  if (allowed.load(std::memory_order_relaxed)) return {};
  auto enabled = enable_user_namespaces_at(USER_NS_LIMIT_FILE);
  if (enabled) allowed.store(true, std::memory_order_relaxed);
  return enabled;
}

base::IoResult<> enable_user_namespaces_at(std::string_view limit_file) {
  const std::string path(limit_file);
  std::string content;
  {
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A kernel without the file has no such limit.
    if (!file) return {};
    char buffer[64];
    while (true) {
      ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::last_os_error();
      }
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const auto parsed = base::text::parse_integer<std::int32_t>(content, /*plus_allowed=*/true);
  if (!parsed)
    return std::unexpected(base::IoError::other("error parsing the limit string into int"));
  const std::int32_t limit = *parsed;
  if (limit > 0) return {};

  base::log::info(LOG_TARGET, "Enabling user namespace");
  return base::write_file(path, "15000");
}

}  // namespace qo::launcher
