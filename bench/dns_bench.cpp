// The DNS forwarder against its fake upstream, in a private test host of this process's own (new
// mount and network namespaces, a resolver file naming 127.0.0.1, where a fake name server
// answers): nothing leaves loopback. Prints, side by side in one run:
// - the round trip of one query through the forwarder against the same query sent straight to the
//   fake upstream, interleaved pair by pair;
// - 100 clients (each a socket of its own) asking at once, round after round;
// - the process's threads and descriptors before the forwarder starts, when it is idle, while it
//   serves the 100 clients, and after it has stopped.
// Usage (as root): build/bench/dns_bench [PAIRS] [ROUNDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "dns/forwarder.h"
#include "tests/support/private_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using qo::test::Bytes;
using qo::test::ipv4;

qo::base::UniqueFd client_socket() {
  qo::base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = ipv4("127.0.0.1", 0);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  // Every wait is bounded: a lost datagram costs the bench two seconds, never a hang.
  const timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool send_to(const qo::base::UniqueFd& fd, const Bytes& query, const sockaddr_in& to) {
  return ::sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(query.size());
}

bool answered(const qo::base::UniqueFd& fd, const Bytes& query) {
  std::uint8_t buffer[512];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  return n >= 2 && buffer[0] == query[0] && buffer[1] == query[1];
}

std::optional<double> round_trip_ms(const qo::base::UniqueFd& fd, const Bytes& query,
                                    const sockaddr_in& to) {
  const auto started = Clock::now();
  if (!send_to(fd, query, to) || !answered(fd, query)) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

struct Summary {
  double median, p99, mean;
};

Summary summarise(std::vector<double> values) {
  std::ranges::sort(values);
  double sum = 0;
  for (double v : values) sum += v;
  return {values[values.size() / 2], values[values.size() * 99 / 100], sum / values.size()};
}

std::size_t entries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

void footprint(const char* when, std::size_t own_sockets = 0) {
  std::printf("%-40s threads %3zu   descriptors %3zu\n", when, entries("/proc/self/task"),
              entries("/proc/self/fd") - own_sockets);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  qo::test::enter_private_host();
  if (qo::test::run({"ip", "addr", "add", "172.21.86.173/32", "dev", "lo"}).exit_status != 0) {
    std::fprintf(stderr, "could not add 172.21.86.173 to lo\n");
    return 1;
  }
  qo::test::FakeNameServer upstream;
  footprint("before the forwarder starts");
  {
    const auto forwarder = qo::dns::DnsForwarder::start();
    if (!forwarder) {
      std::fprintf(stderr, "forwarder: %s\n", forwarder.error().c_str());
      return 1;
    }
    footprint("forwarder idle");

    const sockaddr_in through = ipv4("172.21.86.173", 53);
    const sockaddr_in direct = ipv4("127.0.0.1", 53);
    const auto client = client_socket();
    std::vector<double> relayed, straight;
    int lost = 0;
    for (int i = 0; i < pairs + 50; ++i) {
      const Bytes query = qo::test::make_query(static_cast<std::uint16_t>(i), "bench.example");
      const auto a = round_trip_ms(client, query, through);
      const auto b = round_trip_ms(client, query, direct);
      if (!a || !b) {
        ++lost;
        continue;
      }
      if (i < 50) continue;
      relayed.push_back(*a);
      straight.push_back(*b);
    }
    const auto r = summarise(relayed);
    const auto s = summarise(straight);
    std::printf("round trip, %d pairs (%d lost)      median    p99   mean (ms)\n", pairs, lost);
    std::printf("  through the forwarder              %7.3f %7.3f %7.3f\n", r.median, r.p99,
                r.mean);
    std::printf("  straight to the upstream           %7.3f %7.3f %7.3f\n", s.median, s.p99,
                s.mean);
    std::printf("  ratio                              %7.2f %7.2f %7.2f\n", r.median / s.median,
                r.p99 / s.p99, r.mean / s.mean);

    constexpr int CLIENTS = 100;
    std::vector<qo::base::UniqueFd> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(client_socket());
    int unanswered = 0;
    const auto started = Clock::now();
    for (int round = 0; round < rounds; ++round) {
      std::vector<Bytes> queries;
      for (int i = 0; i < CLIENTS; ++i) {
        queries.push_back(
            qo::test::make_query(static_cast<std::uint16_t>(round * CLIENTS + i), "many.example"));
        if (!send_to(clients[i], queries.back(), through)) ++unanswered;
      }
      for (int i = 0; i < CLIENTS; ++i) {
        if (!answered(clients[i], queries[i])) ++unanswered;
      }
      if (round == 0) footprint("serving 100 clients (their sockets not counted)", CLIENTS + 1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("100 clients at once, %d rounds: %.0f queries/s, %d unanswered\n", rounds,
                rounds * CLIENTS / seconds, unanswered);
  }
  footprint("after the forwarder's owner is gone");
  return 0;
}
