// The per-run cost of the network policy in the kernel, in a private test host of this process's
// own (new mount and network namespaces; nothing leaves them). Prints, measured in one run:
// - putting a run's policy into the daemon's nftables table and taking it out again (the netlink
//   batches a run with a link adds to today's run), per mode;
// - adding one address from a DNS answer to an allow-list sandbox's set, which the forwarder does
//   before it passes the answer on: what a program's first connection to an allowed name waits
//   for beyond the look-up itself.
// Usage (as root): build/bench/policy_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/policy.h"
#include "network/policy_table.h"
#include "sandbox/runner.h"
#include "tests/support/private_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using qo::network::NetworkMode;
using qo::network::netlink::Ipv4;

struct Summary {
  double median = 0, p99 = 0, mean = 0;
};

Summary summarize(std::vector<double> us) {
  Summary s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  s.median = us[us.size() / 2];
  s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  for (double v : us) s.mean += v;
  s.mean /= static_cast<double>(us.size());
  return s;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void print(const char* what, const std::vector<double>& us) {
  const Summary s = summarize(us);
  std::printf("  %-52s %9.1f %9.1f %9.1f\n", what, s.median, s.p99, s.mean);
}

}  // namespace

int main(int argc, char** argv) {
  qo::test::enter_private_host();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto network = qo::sandbox::start_host_network();
  if (!network) {
    std::fprintf(stderr, "%s\n", network.error().text().c_str());
    return 1;
  }
  auto& table = *network->policy;
  const Ipv4 sandbox = Ipv4::literal("172.21.86.174");
  struct Case {
    const char* name;
    NetworkMode mode;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"NETWORK_OUTBOUND, no entries", NetworkMode::Outbound, {}},
      {"NETWORK_OUTBOUND, 2 entries (1 with a port)",
       NetworkMode::Outbound,
       {"10.0.0.0/8", "192.168.1.1:3128"}},
      {"NETWORK_ALLOW_LIST, 4 entries (2 names)",
       NetworkMode::AllowList,
       {"198.51.100.0/24", "10.1.2.3:443", "pypi.org", "*.example.com"}},
      {"NETWORK_ALLOW_LIST, 64 ranges", NetworkMode::AllowList, {}},
  };
  std::vector<std::string> many;
  for (int i = 0; i < 64; ++i) many.push_back("10." + std::to_string(i) + ".0.0/16");
  std::printf("Policy in the kernel, %d rounds each (microseconds)\n", rounds);
  std::printf("  %-52s %9s %9s %9s\n", "", "median", "p99", "mean");
  for (const auto& c : cases) {
    auto policy = qo::network::make_network_policy(
        c.mode, c.entries.empty() && c.mode == NetworkMode::AllowList ? many : c.entries);
    if (!policy) return 1;
    std::vector<double> add, remove;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      auto applied = table.apply(sandbox, *policy);
      add.push_back(micros(Clock::now() - start));
      if (!applied) {
        std::fprintf(stderr, "%s\n", applied.error().text().c_str());
        return 1;
      }
      start = Clock::now();
      applied->reset();
      remove.push_back(micros(Clock::now() - start));
    }
    print((std::string(c.name) + ": add").c_str(), add);
    print((std::string(c.name) + ": remove").c_str(), remove);
  }
  auto policy = qo::network::make_network_policy(NetworkMode::AllowList,
                                                 std::vector<std::string>{"pypi.org"});
  std::vector<double> resolved, resolved_again;
  for (int i = 0; i < rounds; ++i) {
    auto applied = table.apply(sandbox, *policy);
    if (!applied) return 1;
    const Ipv4 address = Ipv4::from_host_order((192u << 24 | 2u << 8) + 1 + i % 250);
    auto start = Clock::now();
    if (!table.allow_resolved(sandbox, address, std::nullopt, std::chrono::seconds(300))) return 1;
    resolved.push_back(micros(Clock::now() - start));
    start = Clock::now();
    if (!table.allow_resolved(sandbox, address, std::nullopt, std::chrono::seconds(600))) return 1;
    resolved_again.push_back(micros(Clock::now() - start));
  }
  print("an answer's address, new to the sandbox", resolved);
  print("the same address again with a longer TTL", resolved_again);
  return 0;
}
