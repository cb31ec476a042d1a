#include "sandbox/syscall_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <vector>

#include "base/unique_fd.h"

namespace qo::sandbox {

namespace {

constexpr RefusedCall REFUSED[] = {
    // New namespaces and entering others: the user namespace alone opens kernel code paths
    // written for root.
    {"unshare"},
    {"setns"},
    {"clone3", ENOSYS},
    // Mounts: the sandbox's mounts are fixed by the daemon.
    {"mount"},
    {"umount2"},
    {"pivot_root"},
    {"open_tree", ENOSYS},
    {"move_mount", ENOSYS},
    {"fsopen", ENOSYS},
    {"fsconfig", ENOSYS},
    {"fsmount", ENOSYS},
    {"fspick", ENOSYS},
    {"mount_setattr", ENOSYS},
    {"open_tree_attr", ENOSYS},
    // Keys: not namespaced.
    {"keyctl"},
    {"add_key"},
    {"request_key"},
    // Large kernel surfaces with a record of escapes.
    {"bpf"},
    {"perf_event_open"},
    {"userfaultfd"},
    {"io_uring_setup"},
    {"io_uring_enter"},
    {"io_uring_register"},
    // The host's kernel itself.
    {"kexec_load"},
    {"kexec_file_load"},
    {"init_module"},
    {"finit_module"},
    {"delete_module"},
    {"reboot"},
    {"swapon"},
    {"swapoff"},
    {"acct"},
    {"quotactl"},
    {"quotactl_fd"},
    {"syslog"},
    {"iopl"},
    {"ioperm"},
    // Files by handle bypass the directory checks; other processes' memory.
    {"open_by_handle_at"},
    {"process_vm_readv"},
    {"process_vm_writev"},
    // Clocks are the host's.
    {"settimeofday"},
    {"clock_settime"},
    {"clock_adjtime"},
    {"stime"},
    // Newer than the set-id rules below can inspect: the C library falls back to the older calls.
    {"openat2", ENOSYS},
    {"fchmodat2", ENOSYS},
};

// Numbers of calls newer than some libseccomp releases know; the same on every architecture.
struct LateCall {
  std::string_view name;
  int number;
};
constexpr LateCall LATE_CALLS[] = {
    {"quotactl_fd", 443}, {"fchmodat2", 452}, {"open_tree_attr", 467}};

constexpr scmp_datum_t SET_ID_BITS[] = {S_ISUID, S_ISGID};
constexpr scmp_datum_t NAMESPACE_FLAGS[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                            CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                            CLONE_NEWNET};
// The flags that make open and openat create a file with the mode argument.
constexpr scmp_datum_t CREATING_FLAGS[] = {O_CREAT, O_TMPFILE & ~O_DIRECTORY};
// What personality may be set to: the plain Linux persona, with or without the 2.6 version
// emulation and address-space randomisation off, and the query 0xffffffff.
constexpr std::uint32_t ALLOWED_PERSONAS[] = {0x0, 0x8, 0x20000, 0x20008, 0xffffffff};

class SeccompContext {
 public:
  SeccompContext() : context_(seccomp_init(SCMP_ACT_ALLOW)) {}
  ~SeccompContext() {
    if (context_ != nullptr) seccomp_release(context_);
  }
  SeccompContext(const SeccompContext&) = delete;
  SeccompContext& operator=(const SeccompContext&) = delete;
  scmp_filter_ctx get() const { return context_; }

 private:
  scmp_filter_ctx context_;
};

std::unexpected<base::IoError> seccomp_failure(std::string what, int result) {
  return std::unexpected(base::IoError{std::move(what), -result, {}});
}

int number_of(std::string_view name) {
  const int number = seccomp_syscall_resolve_name(std::string(name).c_str());
  if (number != __NR_SCMP_ERROR) return number;
  for (const LateCall& late : LATE_CALLS) {
    if (late.name == name) return late.number;
  }
  return __NR_SCMP_ERROR;
}

base::IoResult<> add_rule_with_action(scmp_filter_ctx context, std::string_view name,
                                      std::uint32_t action,
                                      std::span<const scmp_arg_cmp> conditions) {
  const int number = number_of(name);
  // A call this architecture does not have (stime on 64-bit ones) needs no rule.
  if (number == __NR_SCMP_ERROR) return {};
  const int added = seccomp_rule_add_array(
      context, action, number, static_cast<unsigned>(conditions.size()), conditions.data());
  if (added != 0) return seccomp_failure(fmt::format("seccomp rule for {}", name), added);
  return {};
}

base::IoResult<> add_rule(scmp_filter_ctx context, std::string_view name, int error,
                          std::span<const scmp_arg_cmp> conditions) {
  return add_rule_with_action(context, name, SCMP_ACT_ERRNO(static_cast<std::uint16_t>(error)),
                              conditions);
}

// Where a call takes the mode (or, for open and openat, the flags with the mode right after).
struct ModeArgument {
  std::string_view name;
  unsigned argument;
};
// The chmod family: set-user-id is refused; set-group-id alone goes to the daemon, which sets it
// on directories only (set_gid_supervisor.h), as the program may not know the target's type.
constexpr ModeArgument MODE_CHANGERS[] = {{"chmod", 1}, {"fchmod", 1}, {"fchmodat", 2}};
// creat always creates; mknod and mknodat make a regular file of any mode; a directory made with
// mkdir takes its set-group-id bit from its parent, whatever the mode asks.
constexpr ModeArgument MODE_SETTERS[] = {{"creat", 1}, {"mknod", 1}, {"mknodat", 2}};
constexpr ModeArgument OPENERS[] = {{"open", 1}, {"openat", 2}};

base::IoResult<> add_set_id_rules(scmp_filter_ctx context) {
  for (const auto& [name, mode] : MODE_CHANGERS) {
    const scmp_arg_cmp set_user_id{mode, SCMP_CMP_MASKED_EQ, S_ISUID, S_ISUID};
    if (auto added = add_rule(context, name, EPERM, {&set_user_id, 1}); !added) return added;
    const scmp_arg_cmp set_group_id_alone{mode, SCMP_CMP_MASKED_EQ, S_ISUID | S_ISGID, S_ISGID};
    if (auto added = add_rule_with_action(context, name, SCMP_ACT_NOTIFY, {&set_group_id_alone, 1});
        !added)
      return added;
  }
  for (const scmp_datum_t bit : SET_ID_BITS) {
    for (const auto& [name, mode] : MODE_SETTERS) {
      const scmp_arg_cmp condition{mode, SCMP_CMP_MASKED_EQ, bit, bit};
      if (auto added = add_rule(context, name, EPERM, {&condition, 1}); !added) return added;
    }
    // open and openat use the mode only when they create a file.
    for (const scmp_datum_t creating : CREATING_FLAGS) {
      for (const auto& [name, flags] : OPENERS) {
        const std::array<scmp_arg_cmp, 2> conditions{
            scmp_arg_cmp{flags, SCMP_CMP_MASKED_EQ, creating, creating},
            scmp_arg_cmp{flags + 1, SCMP_CMP_MASKED_EQ, bit, bit}};
        if (auto added = add_rule(context, name, EPERM, conditions); !added) return added;
      }
    }
  }
  return {};
}

base::IoResult<> add_rules(scmp_filter_ctx context) {
  for (const RefusedCall& call : REFUSED) {
    if (auto added = add_rule(context, call.name, call.error, {}); !added) return added;
  }
  for (const scmp_datum_t flag : NAMESPACE_FLAGS) {
    const scmp_arg_cmp condition{0, SCMP_CMP_MASKED_EQ, flag, flag};
    if (auto added = add_rule(context, "clone", EPERM, {&condition, 1}); !added) return added;
  }
  // Typing into the terminal's input queue reaches whatever reads it outside the sandbox. The
  // kernel reads the request as 32 bits.
  const scmp_arg_cmp tiocsti{1, SCMP_CMP_MASKED_EQ, 0xffffffffu, TIOCSTI};
  if (auto added = add_rule(context, "ioctl", EPERM, {&tiocsti, 1}); !added) return added;
  return add_set_id_rules(context);
}

// libseccomp compares an argument once per rule, and a default-allow filter cannot hold an
// allow-list of values; so the personality check is a short program of its own in front of
// libseccomp's, falling through to it for anything else. The kernel reads the persona as 32 bits.
std::vector<sock_filter> personality_prefix(std::uint32_t arch) {
  constexpr std::uint32_t ARGUMENT =
      offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
  const std::uint32_t allowed = std::size(ALLOWED_PERSONAS);
  // Instruction i jumps to "continue" (the first of libseccomp's) with an offset that counts
  // the instructions left after it, the refusal included.
  std::vector<sock_filter> prefix;
  const std::uint32_t length = 5 + allowed + 1;
  auto to_end = [&] { return static_cast<std::uint8_t>(length - prefix.size() - 1); };
  prefix.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prefix.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, to_end()));
  prefix.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  prefix.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                            static_cast<std::uint32_t>(number_of("personality")), 0, to_end()));
  prefix.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARGUMENT));
  for (const std::uint32_t persona : ALLOWED_PERSONAS) {
    prefix.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, persona, to_end(), 0));
  }
  prefix.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  return prefix;
}

}  // namespace

std::span<const RefusedCall> refused_calls() {
  return REFUSED;
}

base::IoResult<std::shared_ptr<const launcher::SyscallFilter>> build_default_syscall_filter() {
  SeccompContext context;
  if (context.get() == nullptr) return std::unexpected(base::IoError{"seccomp_init", ENOMEM, {}});
  // Calls of another architecture's table (32-bit calls on a 64-bit host) are refused whole.
  if (int set = seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
      set != 0) {
    return seccomp_failure("seccomp attribute for other architectures", set);
  }
  // A tree of the call numbers instead of a chain: the kernel runs the program for every call
  // number when it installs it (to cache the calls it always allows), and a chain made that walk
  // the longest part of the filter's cost per run.
  if (int set = seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2); set != 0)
    return seccomp_failure("seccomp attribute for the filter's layout", set);
  if (auto added = add_rules(context.get()); !added) return std::unexpected(added.error());

  base::UniqueFd exported(memfd_create("qo-seccomp-bpf", MFD_CLOEXEC));
  if (!exported) return base::last_os_error();
  if (int written = seccomp_export_bpf(context.get(), exported.get()); written != 0)
    return seccomp_failure("seccomp_export_bpf", written);
  struct stat info;
  if (fstat(exported.get(), &info) != 0) return base::last_os_error();
  std::vector<sock_filter> program(static_cast<std::size_t>(info.st_size) / sizeof(sock_filter));
  const auto bytes = program.size() * sizeof(sock_filter);
  if (pread(exported.get(), program.data(), bytes, 0) != static_cast<ssize_t>(bytes))
    return std::unexpected(base::IoError{"reading the exported seccomp program", EIO, {}});

  auto filter =
      std::make_shared<launcher::SyscallFilter>(personality_prefix(seccomp_arch_native()));
  filter->insert(filter->end(), program.begin(), program.end());
  if (filter->size() > BPF_MAXINSNS)
    return std::unexpected(base::IoError{"seccomp program too long", E2BIG, {}});
  return filter;
}

}  // namespace qo::sandbox
