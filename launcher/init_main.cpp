// The sandbox's PID 1 as a program of its own (see launcher/sandbox_init.h).
#include "launcher/sandbox_init.h"

int main(int argc, char** argv, char** envp) {
  return sandbox::unshare::sandbox_init_main(argc, argv, envp);
}
