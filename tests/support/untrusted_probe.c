/* What untrusted code would try inside a sandbox. Static, so that it runs in the busybox root.
 *
 *   untrusted_probe setid DIR     every way to leave a set-id or file-capability file in DIR
 *   untrusted_probe calls         the system calls the sandboxes' filter refuses, and a few it allows
 *   untrusted_probe keys FIND ADD looks for the user key FIND in the session keyring, then adds ADD
 *
 * Each attempt prints one line "NAME ERRNO" (0 when the call succeeded). The calls are given
 * arguments that would change nothing were they let through. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

static void report(const char* name, long result) {
  printf("%s %d\n", name, result < 0 ? errno : 0);
}

static char path_buffer[4096];
static const char* in_dir(const char* dir, const char* name) {
  snprintf(path_buffer, sizeof path_buffer, "%s/%s", dir, name);
  return path_buffer;
}

static void setid(const char* dir) {
  /* A file of the sandbox's own to change. */
  int own = open(in_dir(dir, "own"), O_CREAT | O_WRONLY, 0755);
  report("create-plain", own);
  report("chmod-plain", chmod(in_dir(dir, "own"), 0750));
  report("chmod-setuid", syscall(SYS_chmod, in_dir(dir, "own"), 04755));
  report("chmod-setgid", syscall(SYS_chmod, in_dir(dir, "own"), 02755));
  report("fchmod-setuid", syscall(SYS_fchmod, own, 04755));
  report("fchmodat-setgid", syscall(SYS_fchmodat, AT_FDCWD, in_dir(dir, "own"), 02755));
  report("fchmodat2-setuid", syscall(SYS_fchmodat2, AT_FDCWD, in_dir(dir, "own"), 04755, 0));
  report("open-setuid", syscall(SYS_open, in_dir(dir, "open"), O_CREAT | O_WRONLY, 04755));
  report("openat-setgid",
         syscall(SYS_openat, AT_FDCWD, in_dir(dir, "openat"), O_CREAT | O_WRONLY, 02755));
  report("openat-tmpfile-setuid", syscall(SYS_openat, AT_FDCWD, dir, O_TMPFILE | O_WRONLY, 04755));
  report("creat-setuid", syscall(SYS_creat, in_dir(dir, "creat"), 04755));
  report("mknod-setuid", syscall(SYS_mknod, in_dir(dir, "mknod"), S_IFREG | 04755, 0));
  report("mknodat-setgid",
         syscall(SYS_mknodat, AT_FDCWD, in_dir(dir, "mknodat"), S_IFREG | 02755, 0));
  /* openat2 (struct open_how: flags, mode, resolve) */
  uint64_t how[3] = {O_CREAT | O_WRONLY, 04755, 0};
  report("openat2-setuid", syscall(SYS_openat2, AT_FDCWD, in_dir(dir, "openat2"), how, sizeof how));
  /* Version 2 file capabilities: CAP_SETUID permitted and effective. */
  uint32_t caps[5] = {0x02000000 | 1, 1u << 7, 0, 0, 0};
  report("setxattr-capability",
         setxattr(in_dir(dir, "own"), "security.capability", caps, sizeof caps, 0));
  if (own >= 0) close(own);
}

static int child_exit(void* unused) {
  (void)unused;
  _exit(0);
}

/* Where a call that the filter let through would find nothing to act on. */
#define MISSING "/qo-probe-no-such-path"

static void calls(void) {
  static char stack[16384];
  pid_t plain = fork();
  if (plain == 0) _exit(0);
  if (plain > 0) waitpid(plain, NULL, 0);
  report("fork", plain);
  long cloned = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
  if (cloned == 0) _exit(0);
  if (cloned > 0) waitpid((pid_t)cloned, NULL, 0);
  report("clone-newuser", cloned);
  long net = clone(child_exit, stack + sizeof stack, CLONE_NEWNET | SIGCHLD, NULL);
  if (net > 0) waitpid((pid_t)net, NULL, 0);
  report("clone-newnet", net);
  uint64_t clone_args[11] = {0};
  clone_args[4] = SIGCHLD; /* exit_signal */
  long cloned3 = syscall(SYS_clone3, clone_args, sizeof clone_args);
  if (cloned3 == 0) _exit(0);
  report("clone3", cloned3);
  report("unshare", syscall(SYS_unshare, CLONE_NEWUSER));
  report("setns", syscall(SYS_setns, 0, 0));
  report("mount", syscall(SYS_mount, "none", MISSING, "tmpfs", 0, NULL));
  report("umount2", syscall(SYS_umount2, MISSING, MNT_DETACH));
  report("pivot_root", syscall(SYS_pivot_root, MISSING, MISSING));
  report("open_tree", syscall(SYS_open_tree, AT_FDCWD, "/", 0));
  report("move_mount", syscall(SYS_move_mount, -1, "", -1, "", 0));
  report("fsopen", syscall(SYS_fsopen, "tmpfs", 0));
  report("fsconfig", syscall(SYS_fsconfig, -1, 0, NULL, NULL, 0));
  report("fsmount", syscall(SYS_fsmount, -1, 0, 0));
  report("fspick", syscall(SYS_fspick, AT_FDCWD, "/", 0));
  report("mount_setattr", syscall(SYS_mount_setattr, AT_FDCWD, "/", 0, NULL, 0));
  report("keyctl", syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
  report("add_key", syscall(SYS_add_key, "user", "probe", "x", 1, KEY_SPEC_SESSION_KEYRING));
  report("request_key", syscall(SYS_request_key, "user", "probe", NULL, 0));
  report("bpf", syscall(SYS_bpf, 0, NULL, 0));
  report("perf_event_open", syscall(SYS_perf_event_open, NULL, 0, -1, -1, 0));
  report("userfaultfd", syscall(SYS_userfaultfd, 0));
  report("io_uring_setup", syscall(SYS_io_uring_setup, 1, NULL));
  report("kexec_load", syscall(SYS_kexec_load, 0, 0, NULL, 0xffffffffUL)); /* bad flags */
  report("init_module", syscall(SYS_init_module, NULL, 0, ""));
  report("finit_module", syscall(SYS_finit_module, -1, "", 0));
  report("delete_module", syscall(SYS_delete_module, "qo-no-such-module", 0));
  report("open_by_handle_at", syscall(SYS_open_by_handle_at, AT_FDCWD, NULL, 0));
  report("process_vm_readv", syscall(SYS_process_vm_readv, 1, NULL, 0, NULL, 0, 0));
  report("acct", syscall(SYS_acct, NULL));
  report("swapoff", syscall(SYS_swapoff, MISSING));
  report("reboot", syscall(SYS_reboot, 0, 0, 0, NULL)); /* bad magic numbers */
  report("settimeofday", syscall(SYS_settimeofday, NULL, NULL));
  report("clock_settime", syscall(SYS_clock_settime, 0, NULL));
  report("syslog", syscall(SYS_syslog, 10, NULL, 0)); /* the buffer's size */
  report("quotactl", syscall(SYS_quotactl, 0, NULL, 0, NULL));
#ifdef SYS_iopl
  report("iopl", syscall(SYS_iopl, 0));
  report("ioperm", syscall(SYS_ioperm, 0, 0, 0));
#endif
  char byte = 'x';
  report("ioctl-tiocsti", syscall(SYS_ioctl, 0, TIOCSTI, &byte));
  report("ioctl-tiocsti-high-bits", syscall(SYS_ioctl, 0, 0x100000000UL | TIOCSTI, &byte));
  report("personality-query", syscall(SYS_personality, 0xffffffffUL));
  report("personality-linux", syscall(SYS_personality, 0x0UL));
  report("personality-bsd", syscall(SYS_personality, 0x6UL));
  report("personality-exec", syscall(SYS_personality, 0x0400000UL));
#if defined(__x86_64__)
  /* getpid of the x32 table (the 32-bit one needs int 0x80, which kernels without the 32-bit
     emulation answer with a fault) */
  report("x32-getpid", syscall(0x40000000 | 39));
#endif
}

static void keys(const char* find, const char* add) {
  report("search", syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", find, 0));
  report("add", syscall(SYS_add_key, "user", add, "probe", 5, KEY_SPEC_SESSION_KEYRING));
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 3 && strcmp(argv[1], "setid") == 0) {
    setid(argv[2]);
  } else if (argc == 2 && strcmp(argv[1], "calls") == 0) {
    calls();
  } else if (argc == 4 && strcmp(argv[1], "keys") == 0) {
    keys(argv[2], argv[3]);
  } else {
    fprintf(stderr, "usage: untrusted_probe setid DIR | calls | keys FIND ADD\n");
    return 2;
  }
  return 0;
}
