// What the sandboxes' system-call filter costs a run: spawn-and-wait in seven new namespaces with
// the filter (and the keyring and capability steps that come with it) against the same launch
// without them, interleaved in one run. The daemon builds the filter once, so this difference is
// all a round trip pays for it. Prints both mean times, their difference and the filter's size.
//
// Usage: filter_bench [iterations] [program [args...]]   (default 300 and /bin/true; as root)
// QO_FILTER_BENCH_STEPS (a comma-separated subset of filter, keyring, capabilities; default all
// three) picks the steps the filtered launch takes, to tell their costs apart.
#include <linux/capability.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "launcher/clone.h"
#include "sandbox/syscall_filter.h"

namespace {

using namespace qo::launcher;
using Clock = std::chrono::steady_clock;

bool once(const std::vector<std::string>& program,
          const std::shared_ptr<const SyscallFilter>& filter) {
  Command command(program.front());
  command.add_args(std::span(program).subspan(1));
  command.add_namespaces({Namespace::CgroupNs, Namespace::IpcNs, Namespace::MountNs,
                          Namespace::NetNs, Namespace::PidNs, Namespace::UtsNs, Namespace::UserNs});
  command.set_id_mappings({{0, 0, 1000}}, {{0, 0, 1000}});
  if (filter) {
    const char* chosen = std::getenv("QO_FILTER_BENCH_STEPS");
    const std::string steps = chosen != nullptr ? chosen : "filter,keyring,capabilities";
    if (steps.find("filter") != std::string::npos) command.set_syscall_filter(filter);
    if (steps.find("keyring") != std::string::npos) command.set_own_session_keyring();
    if (steps.find("capabilities") != std::string::npos)
      command.drop_bounding_capabilities({CAP_SETFCAP});
  }
  if (!command.close_descriptors_from(3)) return false;
  auto status = run_to_completion(command);
  if (!status) std::fprintf(stderr, "spawn failed: %s\n", status.error().text().c_str());
  return status && status->success();
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 300;
  if (iterations <= 0) return 2;
  std::vector<std::string> program = {"/bin/true"};
  if (argc > 2) program.assign(argv + 2, argv + argc);
  auto built = qo::sandbox::build_default_syscall_filter();
  if (!built) {
    std::fprintf(stderr, "no filter: %s\n", built.error().text().c_str());
    return 1;
  }
  const std::shared_ptr<const SyscallFilter> filter = *built;
  for (int i = 0; i < 10; ++i) {
    if (!once(program, filter) || !once(program, nullptr)) {
      std::fprintf(stderr, "warm-up failed\n");
      return 1;
    }
  }
  Clock::duration with{}, without{};
  for (int i = 0; i < iterations; ++i) {
    // Alternating which goes first keeps a drift of the machine's load out of the difference.
    const bool filtered_first = i % 2 == 0;
    auto start = Clock::now();
    if (!once(program, filtered_first ? filter : nullptr)) return 1;
    auto middle = Clock::now();
    if (!once(program, filtered_first ? nullptr : filter)) return 1;
    auto end = Clock::now();
    (filtered_first ? with : without) += middle - start;
    (filtered_first ? without : with) += end - middle;
  }
  const auto mean_ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / iterations;
  };
  std::printf("spawn+wait %s in 7 namespaces, %d iterations each, interleaved\n",
              program.front().c_str(), iterations);
  std::printf("  with the filter:    %8.3f ms\n", mean_ms(with));
  std::printf("  without the filter: %8.3f ms\n", mean_ms(without));
  std::printf("  difference:         %+8.3f ms (filter of %zu instructions)\n",
              mean_ms(with) - mean_ms(without), filter->size());
  return 0;
}
