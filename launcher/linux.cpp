/*
 * Checks and rewrites the two paths of a root switch purely as text, and sets an OOM score through
 * procfs. Both path functions split their arguments with the same helper, so doubled slashes, a
 * trailing slash and "." make no difference. The check has to come first, because the rewrite
 * drops leading components without comparing them.
 */
#include "launcher/linux.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/file_io.h"

namespace qo::launcher {
namespace {

// Components of an absolute or relative path; empty and "." components do not count.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into the caller's characters, which must outlive them.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

base::IoResult<> check_root_switch_paths(std::string_view new_root, std::string_view put_old) {
  if (!new_root.starts_with('/'))
    return std::unexpected(base::IoError::with_text(EINVAL, "New root must be absolute"));
  if (!put_old.starts_with('/'))
    return std::unexpected(base::IoError::with_text(EINVAL, "The `put_old` dir must be absolute"));
  auto root_parts = components(new_root);
  auto old_parts = components(put_old);
  // This also keeps the loop below from indexing past the end of old_parts.
  if (root_parts.size() > old_parts.size()) {
    return std::unexpected(
        base::IoError::with_text(EINVAL, "The new_root is not a prefix of put old"));
  }
  // "/srv/rootfs" fails against "/srv/root" here, since "rootfs" differs from "root".
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != old_parts[i]) {
      return std::unexpected(
          base::IoError::with_text(EINVAL, "The new_root is not a prefix of put old"));
    }
  }
  return {};
}

std::string unmount_path_inside(std::string_view new_root, std::string_view put_old) {
  auto root_parts = components(new_root);
  auto old_parts = components(put_old);
  std::string inside;
  // With "/srv/root" and "/srv/root//a/./b", i starts at 2 and the result is "/a/b".
  for (std::size_t i = root_parts.size(); i < old_parts.size(); ++i) {
    inside += '/';
    inside += old_parts[i];
  }
  return inside.empty() ? std::string("/") : inside;
}

base::IoResult<> set_oom_score_adj(int adjustment, std::optional<pid_t> pid) {
  const std::string path =
      pid ? fmt::format("/proc/{}/oom_score_adj", *pid) : std::string("/proc/self/oom_score_adj");
  auto written = base::write_file(path, std::to_string(adjustment));
  // The path in the error tells which process was meant.
  if (!written) return std::unexpected(written.error().within(fmt::format("writing {}: ", path)));
  return {};
}

}  // namespace qo::launcher
