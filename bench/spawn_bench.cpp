// Spawn-and-wait of /bin/true in seven new namespaces: the launcher against unshare(1) making the
// same namespaces, interleaved in one run. Prints both mean times and their ratio.
//
// Usage: spawn_bench [iterations]   (default 200; run as root)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/clone.h"

// Times two ways of starting the same short-lived child. Each helper starts one child, waits for
// it and returns whether it exited with 0. After untimed warm-up rounds, main calls the helpers in
// turn and adds up their times separately; a failed launch ends the program before any mean is
// printed.
extern char** environ;

namespace {

using namespace qo::launcher;
using Clock = std::chrono::steady_clock;

bool launcher_once() {
  Command command("/bin/true");
  command.add_namespaces({Namespace::CgroupNs, Namespace::IpcNs, Namespace::MountNs,
                          Namespace::NetNs, Namespace::PidNs, Namespace::UtsNs, Namespace::UserNs});
  // Maps only id 0 to itself, for users and for groups; for root, --map-root-user below gives the
  // same mapping.
  command.set_id_mappings({{0, 0, 1}}, {{0, 0, 1}});
  if (!command.close_descriptors_from(3)) return false;
  auto status = run_to_completion(command);
  if (!status) std::fprintf(stderr, "spawn failed: %s\n", status.error().text().c_str());
  return status && status->success();
}

bool unshare_once() {
  // A new PID namespace takes in only children made afterwards, so --fork is needed to put
  // /bin/true inside it.
  const char* argv[] = {"unshare", "--user", "--map-root-user", "--mount",  "--pid",     "--fork",
                        "--net",   "--uts",  "--ipc",           "--cgroup", "/bin/true", nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  // atoi gives 0 for text that is not a number, so this rejects that too and keeps the divisor in
  // mean_us positive.
  if (iterations <= 0) return 2;
  // Warm-up: page cache, dynamic linking, kernel caches.
  for (int i = 0; i < 5; ++i) {
    if (!launcher_once() || !unshare_once()) {
      std::fprintf(stderr, "warm-up failed\n");
      return 1;
    }
  }
  Clock::duration launcher{}, unshare{};
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    if (!launcher_once()) return 1;
    // One reading ends the first interval and starts the second.
    auto middle = Clock::now();
    if (!unshare_once()) return 1;
    auto end = Clock::now();
    launcher += middle - start;
    unshare += end - middle;
  }
  // Converting to double keeps fractions: 1000 us over 3 iterations gives 333.3.
  const auto mean_us = [&](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / iterations;
  };
  const double ours = mean_us(launcher);
  const double theirs = mean_us(unshare);
  std::printf("spawn+wait /bin/true in 7 namespaces, %d iterations, interleaved\n", iterations);
  std::printf("  launcher:   %9.1f us\n", ours);
  std::printf("  unshare(1): %9.1f us\n", theirs);
  // Below 1 the launcher is faster: 500 us against 1000 us prints 0.50.
  std::printf("  ratio launcher/unshare: %.2f\n", ours / theirs);
  return 0;
}
