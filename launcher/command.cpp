/*
 * Gathers the settings of one launch into the Command's fields and renders them as one line of
 * text. Setters that take text pass it through accept, which remembers the first refusal while the
 * chained calls go on; set_pivot_root and close_descriptors_from return their errors directly
 * instead. Nothing here starts a process, though asking for a user namespace acts on the host at
 * once. take_after_exit_hooks ends the object's use.
 */
#include "launcher/command.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "launcher/linux.h"

namespace qo::launcher {
namespace {

constexpr std::string_view LOG_TARGET = "sandbox::unshare::linux";

// The text form shows the program and the working directory byte by byte, all else as text.
constexpr base::text::QuoteStyle AS_BYTES{
    .utf8 = false, .hex_bytes = true, .escape_single_quote = true};
constexpr base::text::QuoteStyle AS_TEXT{.escape_single_quote = true};

std::string quoted_bytes(std::string_view bytes) {
  return base::text::quote(bytes, AS_BYTES);
}
std::string quoted_text(std::string_view value) {
  return base::text::quote(value, AS_TEXT);
}

}  // namespace

// A refused program leaves program_ empty, yet args_ still gets an entry, so index 0 stands for
// the program in every case. Descriptors 0 to 2 are the daemon's own until set_child_fd replaces
// them.
Command::Command(std::string_view program) {
  if (accept(program, "program")) program_ = std::string(program);
  args_.push_back(program_);
  child_fds_.emplace(0, Inherited{});
  child_fds_.emplace(1, Inherited{});
  child_fds_.emplace(2, Inherited{});
}

Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

// The caller stores the text only on true. A second refusal leaves the first reason in place:
// after a bad argument and then a bad host name, the reason is still "argument contains a NUL
// byte".
bool Command::accept(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return true;
  if (!invalid_reason_) invalid_reason_ = fmt::format("{} contains a NUL byte", what);
  return false;
}

Command& Command::add_arg(std::string_view arg) {
  // A refused argument is skipped, so those after it move down one place; invalid_reason_ is what
  // shows that the list is incomplete.
  if (accept(arg, "argument")) args_.emplace_back(arg);
  return *this;
}

Command& Command::add_args(std::span<const std::string> args) {
  for (const auto& arg : args) add_arg(arg);
  return *this;
}

Command& Command::add_args(std::initializer_list<std::string_view> args) {
  for (auto arg : args) add_arg(arg);
  return *this;
}

Command& Command::set_env(std::string_view name, std::string_view value) {
  // Both texts are checked before the map is touched, so a bad value leaves an earlier value of
  // the same name in place. If the name is bad, the value is not looked at.
  if (!accept(name, "environment variable name") || !accept(value, "environment variable value")) {
    return *this;
  }
  environment_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

Command& Command::set_work_dir(std::string_view dir) {
  if (accept(dir, "working directory")) work_dir_ = std::string(dir);
  return *this;
}

Command& Command::set_hostname(std::string_view name) {
  if (accept(name, "host name")) hostname_ = std::string(name);
  return *this;
}

Command& Command::set_child_fd(int target, ChildFd setting) {
  child_fds_.insert_or_assign(target, std::move(setting));
  return *this;
}

Command& Command::add_close_range(int from, int to) {
  close_ranges_.push_back(CloseRange{from, to});
  return *this;
}

base::IoResult<> Command::close_descriptors_from(int lower_bound) {
  // The limit is read now, so a later change of it does not move the range. A lower bound of 3 and
  // a limit of 1024 give [3, 1024), whose last descriptor is 1023.
  auto limit = descriptor_limit();
  if (!limit) {
    return std::unexpected(base::IoError::with_text(
        limit.error().os_errno, fmt::format("Can't get rlimit: errno {}", limit.error().os_errno)));
  }
  close_ranges_.push_back(CloseRange{lower_bound, *limit});
  return {};
}

void Command::request_user_namespace() {
  // This runs when the setter is called, not at spawn. Each request calls it again, while setting
  // the flag a second time changes nothing.
  if (auto enabled = enable_user_namespaces(); !enabled) {
    base::log::warn(LOG_TARGET, "User namespace might now be enabled due to error: {}",
                    enabled.error().text());
  }
  clone_flags_ |= clone_flag(Namespace::UserNs);
}

Command& Command::add_namespaces(std::initializer_list<Namespace> kinds) {
  return add_namespaces(std::span<const Namespace>(kinds.begin(), kinds.size()));
}

Command& Command::add_namespaces(std::span<const Namespace> kinds) {
  for (Namespace kind : kinds) {
    if (kind == Namespace::UserNs) {
      request_user_namespace();
    } else {
      clone_flags_ |= clone_flag(kind);
    }
  }
  return *this;
}

// An id map belongs to a user namespace, so the flag comes with it. Both lists replace those of an
// earlier call together.
Command& Command::set_id_mappings(std::vector<UidMap> uid_map, std::vector<GidMap> gid_map) {
  request_user_namespace();
  id_mappings_ = IdMappings{std::move(uid_map), std::move(gid_map)};
  return *this;
}

Command& Command::set_uid(std::uint32_t uid) {
  uid_ = uid;
  return *this;
}

Command& Command::set_gid(std::uint32_t gid) {
  gid_ = gid;
  return *this;
}

Command& Command::set_groups(std::vector<std::uint32_t> groups) {
  groups_ = std::move(groups);
  return *this;
}

base::IoResult<> Command::set_pivot_root(std::string_view new_root, std::string_view put_old,
                                         bool unmount_old_root) {
  // Checked first because the kernel would stop at the NUL and see a shorter path than the one
  // checked below: "/new\0/x" would be "/new". pivot_root_ is assigned only after all checks pass.
  // These errors do not reach invalid_reason_, so the caller must look at the result.
  if (new_root.find('\0') != std::string_view::npos)
    return std::unexpected(base::IoError::with_text(EINVAL, "New root contains a NUL byte"));
  if (put_old.find('\0') != std::string_view::npos) {
    return std::unexpected(
        base::IoError::with_text(EINVAL, "The `put_old` dir contains a NUL byte"));
  }
  if (auto checked = check_root_switch_paths(new_root, put_old); !checked) return checked;
  pivot_root_ = PivotRoot{std::string(new_root), std::string(put_old), unmount_old_root};
  return {};
}

Command& Command::set_new_root_from_hook() {
  new_root_from_hook_ = true;
  return *this;
}

Command& Command::set_new_root_mount(base::UniqueFd mount) {
  new_root_mount_ = std::move(mount);
  return *this;
}

Command& Command::set_network_namespace(base::UniqueFd netns) {
  network_namespace_ = std::move(netns);
  return *this;
}

int Command::pass_descriptor(base::UniqueFd fd) {
  // The number is read before the move, which empties fd. It stays valid as passed_descriptors_
  // grows, since the owners move but the descriptor does not.
  const int number = fd.get();
  passed_descriptors_.push_back(std::move(fd));
  return number;
}

Command& Command::add_after_clone(AfterCloneHook hook) {
  after_clone_.push_back(std::move(hook));
  return *this;
}

Command& Command::add_before_clone(BeforeCloneHook hook) {
  before_clone_.push_back(std::move(hook));
  return *this;
}

Command& Command::add_before_unfreeze(BeforeUnfreezeHook hook) {
  before_unfreeze_.push_back(std::move(hook));
  return *this;
}

Command& Command::add_at_clone(BeforeUnfreezeHook hook) {
  at_clone_.push_back(std::move(hook));
  return *this;
}

Command& Command::add_with_own_memory(BeforeUnfreezeHook hook) {
  with_own_memory_.push_back(std::move(hook));
  return *this;
}

Command& Command::add_after_exit(AfterExitHook hook) {
  after_exit_.push_back(std::move(hook));
  return *this;
}

Command& Command::set_before_pivot_root(ChildHook hook) {
  before_pivot_root_ = std::move(hook);
  return *this;
}

Command& Command::set_syscall_filter(std::shared_ptr<const SyscallFilter> filter) {
  syscall_filter_ = std::move(filter);
  return *this;
}

Command& Command::set_syscall_notifications(base::UniqueFd socket) {
  syscall_notification_socket_ = pass_descriptor(std::move(socket));
  return *this;
}

Command& Command::set_own_session_keyring(bool own) {
  own_session_keyring_ = own;
  return *this;
}

Command& Command::drop_bounding_capabilities(std::vector<int> capabilities) {
  dropped_capabilities_ = std::move(capabilities);
  return *this;
}

Command& Command::set_before_exec(ChildHook hook) {
  before_exec_ = std::move(hook);
  return *this;
}

std::vector<AfterExitHook> Command::take_after_exit_hooks() && {
  // The hooks are moved out first, or they would go with the rest into `released`. That local is
  // destroyed on return, which frees the other members then rather than when the caller's Command
  // dies.
  std::vector<AfterExitHook> hooks = std::move(after_exit_);
  Command released = std::move(*this);
  return hooks;
}

std::string Command::to_string() const {
  std::string out = "<Command " + quoted_bytes(program_);
  for (std::size_t i = 1; i < args_.size(); ++i) out += " " + quoted_text(args_[i]);
  out += "; environ: {";
  // The map is sorted by name, so the text does not depend on the order of the set_env calls. A
  // comma follows each entry, the last one too.
  for (const auto& [name, value] : environment_) {
    out += quoted_text(name) + "=" + quoted_text(value) + ",";
  }
  out += "}";
  if (pivot_root_) {
    out += fmt::format("; pivot_root=({};{};{})", quoted_text(pivot_root_->new_root),
                       quoted_text(pivot_root_->put_old), pivot_root_->unmount_old_root);
  }
  if (work_dir_) out += "; work-dir=" + quoted_bytes(*work_dir_);
  if (id_mappings_) {
    std::vector<std::string> uid_lines;
    std::vector<std::string> gid_lines;
    // The qualifier is needed: inside the class, a plain to_string finds the member, which takes
    // no arguments and hides the free functions.
    for (const auto& map : id_mappings_->uid_map) uid_lines.push_back(launcher::to_string(map));
    for (const auto& map : id_mappings_->gid_map) gid_lines.push_back(launcher::to_string(map));
    out += fmt::format("; uid_map=[{}]; gid_map=[{}]", fmt::join(uid_lines, ", "),
                       fmt::join(gid_lines, ", "));
  }
  if (uid_) out += fmt::format("; uid={}", *uid_);
  if (gid_) out += fmt::format("; gid={}", *gid_);
  if (groups_) out += fmt::format("; gids=[{}]", fmt::join(*groups_, ", "));
  out += ">";
  return out;
}

std::string to_string(const UidMap& map) {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("UidMap {{ inside_uid: {}, outside_uid: {}, count: {} }}", map.inside_uid,
                     map.outside_uid, map.count);
}

std::string to_string(const GidMap& map) {
  return fmt::format("GidMap {{ inside_gid: {}, outside_gid: {}, count: {} }}", map.inside_gid,
                     map.outside_gid, map.count);
}

}  // namespace qo::launcher
