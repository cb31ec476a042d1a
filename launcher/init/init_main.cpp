// The sandbox's PID 1 as a program of its own (see launcher/sandbox_init.h). Where the build can,
// it is linked without the C library, its entry taking the arguments straight off the stack.
#include <sys/syscall.h>

#include <cstddef>

#include "launcher/raw_syscall.h"
#include "launcher/init/sandbox_init.h"

#ifdef QO_INIT_FREESTANDING

extern "C" [[noreturn]] void qo_init_start(long* stack) {
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  char** envp = argv + argc + 1;
  const int status = qo::launcher::sandbox_init_main(argc, argv, envp);
  while (true) qo::launcher::raw_syscall(SYS_exit_group, status);
}

// The compiler may still call these for copies and clearing.
extern "C" void* memset(void* target, int byte, std::size_t count) {
  auto* bytes = static_cast<volatile unsigned char*>(target);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(byte);
  return target;
}

extern "C" void* memcpy(void* target, const void* source, std::size_t count) {
  auto* to = static_cast<volatile unsigned char*>(target);
  const auto* from = static_cast<const unsigned char*>(source);
  for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
  return target;
}

#if defined(__x86_64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call qo_init_start\n"
    "  hlt\n");
#elif defined(__aarch64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl qo_init_start\n"
    "  b .\n");
#else
#error "no entry for this processor: build without QO_INIT_FREESTANDING"
#endif

#else

int main(int argc, char** argv, char** envp) {
  return qo::launcher::sandbox_init_main(argc, argv, envp);
}

#endif
