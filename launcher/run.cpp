#include "launcher/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "launcher/after_clone.h"
#include "launcher/linux.h"

namespace sandbox::unshare {
namespace {

constexpr std::string_view TARGET = "sandbox::unshare::run";
constexpr auto REPORT_WAIT = std::chrono::seconds(5);

using Kind = LaunchError::Kind;

std::unexpected<LaunchError> errno_error(Kind kind, int code) {
  return std::unexpected(LaunchError(kind, code));
}

// An mmap'ed stack with an inaccessible page below it, so that an overflow faults instead of
// writing over the child's copy of the heap.
class ChildStack {
 public:
  static IoResult<ChildStack> create(std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t usable = (size + page - 1) / page * page;
    void* base = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return last_os_error();
    ChildStack stack(static_cast<unsigned char*>(base), usable + page, page);
    if (::mprotect(base, page, PROT_NONE) != 0) return last_os_error();
    return stack;
  }
  ChildStack(ChildStack&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), length_(other.length_), guard_(other.guard_) {}
  ChildStack& operator=(ChildStack&&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, length_);
  }

  unsigned char* low() const { return base_ + guard_; }
  std::size_t size() const { return length_ - guard_; }
  void* top() const {
    auto end = reinterpret_cast<std::uintptr_t>(base_ + length_);
    return reinterpret_cast<void*>(end & ~std::uintptr_t{15});
  }

 private:
  ChildStack(unsigned char* base, std::size_t length, std::size_t guard)
      : base_(base), length_(length), guard_(guard) {}
  unsigned char* base_;
  std::size_t length_;
  std::size_t guard_;
};

// Kills and reaps the child on every early return once it exists.
class ChildReaper {
 public:
  explicit ChildReaper(pid_t pid) : pid_(pid) {}
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t release() { return std::exchange(pid_, 0); }

 private:
  pid_t pid_;
};

// Every signal blocked on the calling thread while alive, so that no handler of the daemon runs in
// the child before it has reset the dispositions.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

struct PreparedFds {
  std::vector<Redirection> redirections;
  std::vector<int> sorted_targets;
  std::map<int, ChildHandle::PipeEnd> kept;
  // Opened only for the child; closed in the daemon once the launch is over.
  std::vector<UniqueFd> close_after_launch;
};

std::expected<void, LaunchError> check_descriptor_settings(const Command& command) {
  for (const auto& [target, setting] : command.child_fds()) {
    if (target < 0) {
      return std::unexpected(
          LaunchError(Kind::InvalidCommand, fmt::format("descriptor {} is not valid", target)));
    }
    if (target == 0 && std::holds_alternative<PipeFromChild>(setting)) {
      return std::unexpected(
          LaunchError(Kind::InvalidCommand, "descriptor 0 can only be a pipe to the child"));
    }
    if ((target == 1 || target == 2) && std::holds_alternative<PipeToChild>(setting)) {
      return std::unexpected(
          LaunchError(Kind::InvalidCommand,
                      fmt::format("descriptor {} can only be a pipe from the child", target)));
    }
    if (target > 2 && !std::holds_alternative<Inherited>(setting)) {
      return std::unexpected(LaunchError(
          Kind::InvalidCommand, fmt::format("descriptor {} can only be inherited", target)));
    }
  }
  return {};
}

std::expected<PreparedFds, LaunchError> prepare_fds(const Command& command) {
  PreparedFds prepared;
  const auto& settings = command.child_fds();
  for (const auto& [target, setting] : settings) {
    int source = -1;
    if (std::holds_alternative<PipeToChild>(setting)) {
      auto pipe = make_pipe();
      if (!pipe) return errno_error(Kind::PipeCreationFailed, pipe.error().os_errno);
      source = pipe->read.get();
      prepared.close_after_launch.push_back(std::move(pipe->read));
      prepared.kept.emplace(target, PipeWriter(std::move(pipe->write)));
    } else if (std::holds_alternative<PipeFromChild>(setting)) {
      auto pipe = make_pipe();
      if (!pipe) return errno_error(Kind::PipeCreationFailed, pipe.error().os_errno);
      source = pipe->write.get();
      prepared.close_after_launch.push_back(std::move(pipe->write));
      prepared.kept.emplace(target, PipeReader(std::move(pipe->read)));
    } else {
      source = target;  // inherited
    }
    // A source numbered like another target would be overwritten by that target's dup2.
    while (source != target && settings.contains(source)) {
      UniqueFd copy(::fcntl(source, F_DUPFD_CLOEXEC, 3));
      if (!copy) return errno_error(Kind::PipeCreationFailed, errno);
      source = copy.get();
      prepared.close_after_launch.push_back(std::move(copy));
    }
    prepared.redirections.push_back(Redirection{target, source});
    prepared.sorted_targets.push_back(target);
  }
  return prepared;
}

std::expected<void, LaunchError> write_id_map(pid_t pid, std::string_view file,
                                              const std::string& text) {
  const std::string path = fmt::format("/proc/{}/{}", pid, file);
  UniqueFd map(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!map) return errno_error(Kind::IdMappingFailed, errno);
  // The kernel takes a map in a single write.
  ssize_t written = ::write(map.get(), text.data(), text.size());
  if (written < 0) return errno_error(Kind::IdMappingFailed, errno);
  if (static_cast<std::size_t>(written) != text.size()) {
    return errno_error(Kind::IdMappingFailed, -1);
  }
  return {};
}

std::expected<void, LaunchError> install_id_maps(const Command& command, pid_t pid) {
  const IdMappings& maps = *command.id_mappings();
  std::string uid_text;
  for (const auto& map : maps.uid_map) {
    uid_text += fmt::format("{} {} {}\n", map.inside_uid, map.outside_uid, map.count);
  }
  std::string gid_text;
  for (const auto& map : maps.gid_map) {
    gid_text += fmt::format("{} {} {}\n", map.inside_gid, map.outside_gid, map.count);
  }
  if (auto done = write_id_map(pid, "uid_map", uid_text); !done) return done;
  return write_id_map(pid, "gid_map", gid_text);
}

// Waits up to 5 seconds for the child's report: end of file when the exec succeeded (the report
// descriptor closes on exec), else the failure's code and errno. With `ready_word`, the success is
// instead the child's word that it has entered its user namespace.
std::expected<void, LaunchError> await_report(const UniqueFd& report, bool ready_word = false) {
  const auto deadline = std::chrono::steady_clock::now() + REPORT_WAIT;
  unsigned char bytes[FAILURE_REPORT_SIZE + 1] = {};
  ssize_t count;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{report.get(), POLLIN, 0};
    const int ready =
        ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno_error(Kind::SignalPipeFailed, errno);
    if (ready == 0) {
      if (ready_word) return std::unexpected(LaunchError(Kind::PipeReadTimeout));
      // The line a late report has always left in the log, which operators look for.
      qo::log::error(TARGET, "Error sending exit status back to main thread. {}",
                     "sending on a closed channel");
      return std::unexpected(LaunchError(Kind::PipeReadTimeout));
    }
    count = ::read(report.get(), bytes, sizeof bytes);
    if (count >= 0 || errno != EINTR) break;
  }
  if (count < 0) return errno_error(Kind::SignalPipeFailed, errno);
  if (ready_word ? count == 1 && bytes[0] == READY_FOR_ID_MAPS : count == 0) return {};
  if (static_cast<std::size_t>(count) != FAILURE_REPORT_SIZE) {
    return std::unexpected(LaunchError(Kind::UnexpectedPipeValue));
  }
  const auto code =
      static_cast<std::int32_t>((std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                                (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]});
  return std::unexpected(LaunchError::from_failure_code(bytes[0], code));
}

// Whether a launch may share the daemon's memory with its child (see spawn_with). Not under the
// sanitizers, whose per-thread state the child would share too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SHARES_MEMORY_WITH_CHILD = false;
#else
constexpr bool SHARES_MEMORY_WITH_CHILD = true;
#endif

// Namespaces that clone makes for a child that enters its user namespace late: the pid namespace,
// so that the child is its init, and a first mount namespace in which it mounts with the daemon's
// privileges. The child unshares the rest after its root switch.
constexpr std::uint32_t MADE_AT_CLONE =
    clone_flag(Namespace::PidNs) | clone_flag(Namespace::MountNs);

}  // namespace

namespace detail {

std::expected<ChildHandle, LaunchError> spawn_with(Command& command, const SpawnOptions& options) {
  if (const auto& reason = command.invalid_reason()) {
    return std::unexpected(LaunchError(Kind::InvalidCommand, *reason));
  }
  if (auto checked = check_descriptor_settings(command); !checked) {
    return std::unexpected(checked.error());
  }

  auto wakeup = make_pipe();
  if (!wakeup) return errno_error(Kind::PipeCreationFailed, wakeup.error().os_errno);
  auto report = make_pipe();
  if (!report) return errno_error(Kind::PipeCreationFailed, report.error().os_errno);

  std::vector<char*> argv;
  argv.reserve(command.args().size() + 1);
  for (const auto& arg : command.args()) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (const auto& [name, value] : command.environment()) {
    std::string entry;
    entry.reserve(name.size() + value.size() + 1);
    entry.append(name).append("=").append(value);
    environment.push_back(std::move(entry));
  }
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto fds = prepare_fds(command);
  if (!fds) return std::unexpected(fds.error());
  std::sort(fds->sorted_targets.begin(), fds->sorted_targets.end());

  std::string unmount_path;
  if (const auto& root = command.pivot_root()) {
    unmount_path = unmount_path_inside(root->new_root, root->put_old);
  }

  auto stack = ChildStack::create(options.stack_size);
  if (!stack) return errno_error(Kind::UnspecifiedSystemError, 0);
  if (options.stack_report_fd >= 0) std::fill_n(stack->low(), stack->size(), STACK_FILL_BYTE);

  std::vector<std::uint32_t> groups = command.groups().value_or(std::vector<std::uint32_t>{});

  std::vector<int> kept_open = {wakeup->read.get(), report->write.get()};
  for (const Redirection& redirection : fds->redirections) {
    kept_open.insert(kept_open.end(), {redirection.source, redirection.target});
  }
  for (const UniqueFd& passed : command.passed_descriptors()) kept_open.push_back(passed.get());
  if (command.new_root_mount()) kept_open.push_back(command.new_root_mount().get());
  if (options.stack_report_fd >= 0) kept_open.push_back(options.stack_report_fd);
  std::sort(kept_open.begin(), kept_open.end());
  kept_open.erase(std::unique(kept_open.begin(), kept_open.end()), kept_open.end());

  ChildPlan plan;
  plan.program = command.program().c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.work_dir = command.work_dir() ? command.work_dir()->c_str() : nullptr;
  plan.has_uid = command.uid().has_value();
  plan.uid = command.uid().value_or(0);
  plan.has_gid = command.gid().has_value();
  plan.gid = command.gid().value_or(0);
  plan.has_groups = command.groups().has_value();
  plan.groups = groups;
  const std::uint32_t flags = command.clone_flags();
  plan.make_mounts_private = (flags & clone_flag(Namespace::MountNs)) != 0;
  const bool user_ns_late = (flags & clone_flag(Namespace::UserNs)) != 0;
  std::uint32_t flags_at_clone = user_ns_late ? flags & MADE_AT_CLONE : flags;
  if (user_ns_late) {
    // The cgroup namespace last, once released: its root is then the groups the daemon put the
    // child in (at clone or before the release), whatever the order they were made in.
    plan.enter_after_root_switch =
        static_cast<int>(flags & ~(clone_flag(Namespace::PidNs) | clone_flag(Namespace::CgroupNs)));
    plan.enter_after_release = static_cast<int>(flags & clone_flag(Namespace::CgroupNs));
  }
  plan.run_init = (flags & clone_flag(Namespace::PidNs)) != 0;
  // Without a UTS namespace of its own the child would rename the host.
  if (command.hostname() && (flags & clone_flag(Namespace::UtsNs)) != 0) {
    plan.hostname = command.hostname()->c_str();
    plan.hostname_length = command.hostname()->size();
  }
  std::vector<char*> init_argv;
  std::optional<ChildStack> program_stack;
  if (plan.run_init && !options.init_in_child) plan.init_program = sandbox_init_program();
  if (plan.run_init && plan.init_program < 0) {
    // Only the child's copy of it is ever used; untouched, it costs nothing to copy.
    auto made = ChildStack::create(options.stack_size);
    if (!made) return errno_error(Kind::UnspecifiedSystemError, 0);
    program_stack.emplace(std::move(*made));
    plan.program_stack_top = program_stack->top();
  }
  std::optional<PipeEnds> program_end;
  if (plan.run_init) {
    auto made = make_pipe();
    if (!made) return errno_error(Kind::PipeCreationFailed, made.error().os_errno);
    program_end.emplace(std::move(*made));
    plan.program_end_write = program_end->write.get();
    kept_open.insert(std::upper_bound(kept_open.begin(), kept_open.end(), plan.program_end_write),
                     plan.program_end_write);
  }
  if (plan.init_program >= 0) {
    static char init_name[] = "qo-sandbox-init";
    init_argv = {init_name, nullptr, nullptr, const_cast<char*>(plan.program)};
    init_argv.insert(init_argv.end(), argv.begin(), argv.end());  // argv ends with its null
    plan.init_argv = init_argv.data();
    kept_open.insert(std::upper_bound(kept_open.begin(), kept_open.end(), plan.init_program),
                     plan.init_program);
  }
  // A child that ends in an execve can share the daemon's memory until then, as the C library's
  // spawn does: copying the daemon's address space is the costliest part of a launch, and while
  // it is copied no other thread of the daemon can fault in a page or map memory. The child only
  // reads the plan and writes to its own stack. (Its failed system calls do write errno, which it
  // shares with this thread; both only read errno right after a failure of their own, so a
  // clash takes two failures at once and then costs a wrong number in a report.)
  if (SHARES_MEMORY_WITH_CHILD && (!plan.run_init || plan.init_program >= 0)) {
    flags_at_clone |= CLONE_VM;
  }
  plan.new_root_mount = command.new_root_mount() ? command.new_root_mount().get() : -1;
  plan.new_root_from_hook = command.new_root_from_hook();
  if (const auto& root = command.pivot_root()) {
    plan.has_root_switch = true;
    plan.new_root = root->new_root.c_str();
    plan.put_old = root->put_old.c_str();
    plan.unmount_path = unmount_path.c_str();
    plan.unmount_old_root = root->unmount_old_root;
  }
  plan.redirections = fds->redirections;
  plan.sorted_targets = fds->sorted_targets;
  plan.close_ranges = command.close_ranges();
  plan.kept_open = kept_open;
  sock_fprog filter{};
  if (const auto& program = command.syscall_filter()) {
    if (program->empty() || program->size() > BPF_MAXINSNS) {
      return std::unexpected(
          LaunchError(Kind::InvalidCommand,
                      fmt::format("a system-call filter of {} instructions", program->size())));
    }
    filter.len = static_cast<unsigned short>(program->size());
    filter.filter = const_cast<sock_filter*>(program->data());
    plan.syscall_filter = &filter;
  }
  plan.own_session_keyring = command.own_session_keyring();
  plan.dropped_capabilities = command.dropped_capabilities();
  plan.before_pivot_root = &command.before_pivot_root();
  plan.before_exec = &command.before_exec();
  plan.wakeup_read = wakeup->read.get();
  plan.wakeup_write = wakeup->write.get();
  plan.report_write = report->write.get();
  if (options.stack_report_fd >= 0) {
    plan.stack_low = stack->low();
    plan.stack_size = stack->size();
    plan.stack_report_fd = options.stack_report_fd;
  }

  for (const auto& hook : command.before_clone()) {
    if (auto done = hook(); !done) {
      return std::unexpected(LaunchError(Kind::BeforeCloneFailed, done.error()));
    }
  }

  pid_t pid;
  int clone_errno = 0;
  {
    SignalsBlocked blocked;
    pid =
        ::clone(child_after_clone, stack->top(), static_cast<int>(flags_at_clone) | SIGCHLD, &plan);
    if (pid < 0) clone_errno = errno;
  }
  if (pid < 0) return errno_error(Kind::CloneFailed, clone_errno);
  ChildReaper reaper(pid);

  wakeup->read.reset();
  report->write.reset();
  if (program_end) program_end->write.reset();

  for (const auto& hook : command.at_clone()) {
    if (auto done = hook(pid); !done) {
      return std::unexpected(LaunchError(Kind::BeforeUnfreezeFailed, done.error()));
    }
  }
  if (user_ns_late) {
    if (auto ready = await_report(report->read, true); !ready) {
      return std::unexpected(ready.error());
    }
  }
  if (command.id_mappings()) {
    if (auto done = install_id_maps(command, pid); !done) return std::unexpected(done.error());
  }
  for (const auto& hook : command.before_unfreeze()) {
    if (auto done = hook(pid); !done) {
      return std::unexpected(LaunchError(Kind::BeforeUnfreezeFailed, done.error()));
    }
  }
  while (true) {
    const char release = 'x';
    ssize_t n = ::write(wakeup->write.get(), &release, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return errno_error(Kind::SignalPipeFailed, n < 0 ? errno : -1);
  }
  if (auto reported = await_report(report->read); !reported) {
    return std::unexpected(reported.error());
  }
  wakeup->write.reset();

  reaper.release();
  std::optional<PipeWriter> stdin_writer;
  std::optional<PipeReader> stdout_reader;
  std::optional<PipeReader> stderr_reader;
  for (auto& [target, end] : fds->kept) {
    if (target == 0 && std::holds_alternative<PipeWriter>(end)) {
      stdin_writer.emplace(std::move(std::get<PipeWriter>(end)));
    } else if (target == 1 && std::holds_alternative<PipeReader>(end)) {
      stdout_reader.emplace(std::move(std::get<PipeReader>(end)));
    } else if (target == 2 && std::holds_alternative<PipeReader>(end)) {
      stderr_reader.emplace(std::move(std::get<PipeReader>(end)));
    }
  }
  ChildHandle handle(pid, std::move(stdin_writer), std::move(stdout_reader),
                     std::move(stderr_reader));
  if (program_end) handle.set_program_end(std::move(program_end->read));
  return handle;
}

}  // namespace detail

std::expected<ChildHandle, LaunchError> spawn(Command& command) {
  return detail::spawn_with(command, detail::SpawnOptions{});
}

std::expected<ChildStatus, LaunchError> run_to_completion(Command& command) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  auto status = child->wait();
  if (!status) {
    const int code = status.error().os_errno != 0 ? status.error().os_errno : -1;
    return errno_error(Kind::WaitFailed, code);
  }
  return *status;
}

}  // namespace sandbox::unshare
