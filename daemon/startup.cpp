#include "daemon/startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/file_io.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace qo::daemon {

namespace {

using base::IoError;
using base::IoResult;
using base::UniqueFd;
using base::text::is_valid_utf8;
using base::text::trim_white_space;

// The error keeps its errno and names the path it concerns.
std::unexpected<base::IoError> path_error(std::string_view what, const std::string& path,
                                          int code) {
  return std::unexpected(base::IoError::with_text(
      code, fmt::format("{} {}: {}", what, path, base::IoError::from_errno(code).text())));
}

base::IoResult<std::string> read_whole(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return path_error("opening", path, errno);
  auto text = base::read_all(fd.get());
  if (!text) return path_error("reading", path, text.error().os_errno);
  return text;
}

base::IoResult<> write_whole(const std::string& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return path_error("opening", path, errno);
  if (auto written = base::write_all(fd.get(), text); !written)
    return path_error("writing", path, written.error().os_errno);
  return {};
}

// The last component of a path, as a path library sees it: "." pieces and trailing slashes do not
// count; ".." has no name.
std::string_view file_name(std::string_view path) {
  while (true) {
    while (path.ends_with('/')) path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view last = slash == path.npos ? path : path.substr(slash + 1);
    if (last != "." || slash == path.npos) return last == ".." || last == "." ? "" : last;
    path = path.substr(0, slash);
  }
}

}  // namespace

base::IoResult<bool> check_running_instance(const StartupPaths& paths) {
  struct stat st {};
  if (::stat(paths.pid_file.c_str(), &st) != 0) return false;
  auto text = read_whole(paths.pid_file);
  if (!text) return std::unexpected(text.error());
  if (!is_valid_utf8(*text))
    return std::unexpected(base::IoError::other(
        fmt::format("reading {}: stream did not contain valid UTF-8", paths.pid_file)));

  std::string exe = fmt::format("{}/{}/exe", paths.proc_root, trim_white_space(*text));
  std::string target(4096, '\0');
  ssize_t length = ::readlink(exe.c_str(), target.data(), target.size());
  if (length < 0) return false;
  target.resize(static_cast<size_t>(length));
  return file_name(target) == DAEMON_EXECUTABLE;
}

base::IoResult<> write_pid_file(const StartupPaths& paths) {
  std::filesystem::path parent = std::filesystem::path(paths.pid_file).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return path_error("creating", parent.string(), error.value());
  }
  return write_whole(paths.pid_file, fmt::format("{}", ::getpid()));
}

base::IoResult<> write_address_file(std::string_view address, const StartupPaths& paths) {
  return write_whole(paths.address_file, address);
}

base::IoResult<OpenFileLimit> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::last_os_error();
  OpenFileLimit result{limit.rlim_cur, limit.rlim_max, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::last_os_error();
  return result;
}

}  // namespace qo::daemon
