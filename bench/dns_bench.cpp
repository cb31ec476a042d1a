// The DNS forwarder against its fake upstream, in a private test host of this process's own (new
// mount and network namespaces, a resolver file naming 127.0.0.1, where a fake name server
// answers): nothing leaves loopback. Prints, side by side in one run:
// - the round trip of one query through the forwarder against the same query sent straight to the
//   fake upstream, interleaved pair by pair;
// - 100 clients (each a socket of its own, on an address of its own as 100 sandboxes) asking at
//   once, round after round;
// - the process's threads and descriptors before the forwarder starts, when it is idle, while it
//   serves the 100 clients, and after it has stopped;
// - with the daemon's own rate per address (the measures above lift it, as they send from one
//   address far faster than any sandbox may), one client's look-ups while another address floods
//   the forwarder from fresh ports: their round trip, and how many failed or went unanswered.
// Usage (as root): build/bench/dns_bench [PAIRS] [ROUNDS] [FLOOD]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "dns/forwarder.h"
#include "tests/support/private_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using qo::test::Bytes;
using qo::test::ipv4;

qo::base::UniqueFd client_socket(const char* host = "127.0.0.1") {
  qo::base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = ipv4(host, 0);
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

// The answer's response code, or -1 when none came or it answers another query.
int answer_code(const qo::base::UniqueFd& fd, const Bytes& query) {
  std::uint8_t buffer[512];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (n < 4 || buffer[0] != query[0] || buffer[1] != query[1]) return -1;
  return buffer[3] & 0x0F;
}

bool answered(const qo::base::UniqueFd& fd, const Bytes& query) {
  return answer_code(fd, query) == 0;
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

// `lookups` round trips of one client on 127.0.0.2, 10 ms apart (a sandbox's own pace, within its
// rate), alone and then while another thread sends queries from 127.0.0.3 as fast as it can, each
// from the next of 1000 sockets (a fresh port each, as far as the forwarder's 256 client slots can
// tell), without reading any answer, until the look-ups end (at most `flood_queries`, at most 60
// s).
int flood(int lookups, int flood_queries) {
  const auto forwarder = qo::dns::DnsForwarder::start();
  if (!forwarder) {
    std::fprintf(stderr, "forwarder: %s\n", forwarder.error().text().c_str());
    return 1;
  }
  const sockaddr_in through = ipv4("172.21.86.173", 53);
  const auto client = client_socket("127.0.0.2");
  std::vector<qo::base::UniqueFd> ports;
  for (int i = 0; i < 1000; ++i) ports.push_back(client_socket("127.0.0.3"));
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::printf("one client's look-ups, 10 ms apart     asked failed lost  median     p99 (ms)\n");
  for (int with_flood = 0; with_flood < 2; ++with_flood) {
    std::atomic<bool> done = false;
    std::atomic<int> flooded = 0;
    std::thread flooder;
    if (with_flood != 0) {
      flooder = std::thread([&] {
        for (int i = 0; i < flood_queries && !done; ++i) {
          const Bytes query = qo::test::make_query(static_cast<std::uint16_t>(i), "flood.example");
          send_to(ports[static_cast<std::size_t>(i) % ports.size()], query, through);
          flooded = i + 1;
        }
      });
    }
    std::vector<double> times;
    int failed = 0, unanswered = 0, asked = 0;
    const auto started = Clock::now();
    for (int i = 0; i < lookups && Clock::now() < deadline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const Bytes query = qo::test::make_query(static_cast<std::uint16_t>(i), "lookup.example");
      const auto sent = Clock::now();
      ++asked;
      const int code = send_to(client, query, through) ? answer_code(client, query) : -1;
      if (code < 0) {
        ++unanswered;
      } else if (code != 0) {
        ++failed;
      } else {
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    done = true;
    if (flooder.joinable()) flooder.join();
    if (times.empty()) times.push_back(0);
    const auto t = summarise(times);
    std::printf("  %-36s %5d %6d %4d %7.3f %7.3f\n",
                with_flood != 0 ? "beside a flood from fresh ports" : "alone", asked, failed,
                unanswered, t.median, t.p99);
    if (with_flood != 0) {
      std::printf("  (the flood: %d queries sent, %.0f a second)\n", flooded.load(),
                  flooded.load() / seconds);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  const int flood_queries = argc > 3 ? std::atoi(argv[3]) : 10'000'000;
  qo::test::enter_private_host();
  if (qo::test::run({"ip", "addr", "add", "172.21.86.173/32", "dev", "lo"}).exit_status != 0) {
    std::fprintf(stderr, "could not add 172.21.86.173 to lo\n");
    return 1;
  }
  qo::test::FakeNameServer upstream;
  footprint("before the forwarder starts");
  {
    qo::dns::ForwarderSettings unlimited;
    unlimited.query_burst = 1'000'000;
    const auto forwarder = qo::dns::DnsForwarder::start(unlimited);
    if (!forwarder) {
      std::fprintf(stderr, "forwarder: %s\n", forwarder.error().text().c_str());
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
    std::vector<std::string> hosts;
    for (int i = 0; i < CLIENTS; ++i) hosts.push_back("127.0.1." + std::to_string(i + 1));
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(client_socket(hosts[i].c_str()));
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
  return flood(300, flood_queries);
}
