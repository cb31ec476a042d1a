/*
 * Encodes route netlink requests as bytes and exchanges them with the kernel. The free functions
 * each build one Request: a message header, a fixed structure for the kind of object, then
 * attributes, with the length field brought up to date on each append. Socket::apply numbers a
 * batch, sends it as one datagram and matches the answers to the requests by sequence number. It
 * waits for one answer per request, so a request must carry NLM_F_ACK, as both flag sets here do.
 */
#include "network/netlink.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "network/netns.h"

namespace qo::network::netlink {
namespace {

// Rounds up to the 4-byte boundary netlink uses for messages and attributes: 5 becomes (5 + 3)
// with the low two bits cleared, 8, while 8 stays 8.
constexpr std::size_t align(std::size_t size) {
  return (size + NLMSG_ALIGNTO - 1) & ~static_cast<std::size_t>(NLMSG_ALIGNTO - 1);
}

// NLM_F_EXCL makes the kernel refuse an object that already exists with EEXIST instead of taking
// the request as done.
constexpr std::uint16_t CREATE = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
constexpr std::uint16_t CHANGE = NLM_F_REQUEST | NLM_F_ACK;

// ifi_change is the mask of flags to alter, so with up false the link's flags are left alone
// rather than cleared. Index 0 leaves the number to the kernel on creation and makes it go by name
// on deletion.
ifinfomsg link_header(int index, bool up) {
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = index;
  header.ifi_flags = up ? IFF_UP : 0;
  header.ifi_change = up ? IFF_UP : 0;
  return header;
}

// A negative descriptor leaves the namespace to the kernel's default. Otherwise the number is read
// when the request is handled, so the descriptor must be open in the sending process until then.
void veth_end(Request& request, const VethEnd& end) {
  request.attribute_string(IFLA_IFNAME, end.name);
  if (end.netns_fd >= 0)
    request.attribute_u32(IFLA_NET_NS_FD, static_cast<std::uint32_t>(end.netns_fd));
}

}  // namespace

// Meant for addresses fixed in the code: malformed text ends the process, so outside input must
// not come here. The copy supplies the terminating NUL that a string_view may lack.
Ipv4 Ipv4::literal(std::string_view text) {
  in_addr parsed{};
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) std::abort();
  return Ipv4{parsed.s_addr};
}

Ipv4 Ipv4::from_host_order(std::uint32_t value) {
  return Ipv4{htonl(value)};
}

std::uint32_t Ipv4::host_order() const {
  return ntohl(network_order);
}

std::string Ipv4::text() const {
  const std::uint32_t value = host_order();
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff,
                     value & 0xff);
}

// The step text is what an error names if the kernel refuses the request. The sequence number
// stays 0 until apply sets it.
Request::Request(std::string step, std::uint16_t type, std::uint16_t flags)
    : step_(std::move(step)) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  append(&header, sizeof header);
}

void Request::finish_header() {
  const auto length = static_cast<std::uint32_t>(bytes_.size());
  std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
}

void Request::set_sequence(std::uint32_t sequence) {
  std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof sequence);
}

// The new space is zero-filled, so padding after a short value is zero: 10 bytes take up 12. The
// data must not point into this request's own buffer, since growing it may move it.
void Request::append(const void* data, std::size_t size) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + align(size));
  std::memcpy(bytes_.data() + at, data, size);
  finish_header();
}

// Returns an offset and not a pointer, because later appends can move the buffer. The length stays
// 0 until end_attribute is called with that offset.
std::size_t Request::begin_attribute(std::uint16_t type) {
  const std::size_t start = bytes_.size();
  rtattr header{};
  header.rta_type = type;
  append(&header, sizeof header);
  return start;
}

// Counts from the attribute's own header to the end of the buffer, so it must be called after the
// last nested attribute and before anything that belongs outside. The field has 16 bits, which
// limits an attribute to 65535 bytes.
void Request::end_attribute(std::size_t start) {
  const auto length = static_cast<unsigned short>(bytes_.size() - start);
  std::memcpy(bytes_.data() + start + offsetof(rtattr, rta_len), &length, sizeof length);
}

void Request::attribute(std::uint16_t type, const void* data, std::size_t size) {
  rtattr header{};
  header.rta_type = type;
  // The length covers header and value but not the padding: a 10-byte name gives 14, though 16
  // bytes are used.
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  append(&header, sizeof header);
  // The attribute's payload follows its header directly; the header's size is already aligned.
  append(data, size);
}

void Request::attribute_string(std::uint16_t type, std::string_view value) {
  std::string terminated(value);
  attribute(type, terminated.c_str(), terminated.size() + 1);
}

// Sends the value in host byte order. Addresses are already in network order and go through
// attribute() instead.
void Request::attribute_u32(std::uint16_t type, std::uint32_t value) {
  attribute(type, &value, sizeof value);
}

// The first end is described at the top level, the second inside link info, info data and peer.
// The peer attribute starts with a link header of its own, followed by the same name and namespace
// attributes.
Request create_veth(const VethEnd& a, const VethEnd& b) {
  Request request(fmt::format("create veth pair {}/{}", a.name, b.name), RTM_NEWLINK, CREATE);
  const ifinfomsg first = link_header(a.index, false);
  request.append(&first, sizeof first);
  veth_end(request, a);
  const std::size_t info = request.begin_attribute(IFLA_LINKINFO);
  request.attribute_string(IFLA_INFO_KIND, "veth");
  const std::size_t data = request.begin_attribute(IFLA_INFO_DATA);
  const std::size_t peer = request.begin_attribute(VETH_INFO_PEER);
  const ifinfomsg second = link_header(b.index, false);
  request.append(&second, sizeof second);
  veth_end(request, b);
  request.end_attribute(peer);
  request.end_attribute(data);
  request.end_attribute(info);
  return request;
}

Request delete_link(std::string_view name) {
  Request request(fmt::format("delete link {}", name), RTM_DELLINK, CHANGE);
  const ifinfomsg header = link_header(0, false);
  request.append(&header, sizeof header);
  request.attribute_string(IFLA_IFNAME, name);
  return request;
}

Request set_link_up(int index) {
  Request request(fmt::format("set link {} up", index), RTM_NEWLINK, CHANGE);
  const ifinfomsg header = link_header(index, true);
  request.append(&header, sizeof header);
  return request;
}

// IFA_LOCAL is the link's own address and IFA_ADDRESS the far end's, to which the prefix length
// applies. Passing the same address twice makes an ordinary address without a peer.
Request add_address(int index, Ipv4 local, Ipv4 peer, int prefix_length) {
  const bool point_to_point = local != peer;
  Request request(point_to_point ? fmt::format("add address {} peer {}/{} to link {}", local.text(),
                                               peer.text(), prefix_length, index)
                                 : fmt::format("add address {}/{} to link {}", local.text(),
                                               prefix_length, index),
                  RTM_NEWADDR, CREATE);
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  header.ifa_prefixlen = static_cast<unsigned char>(prefix_length);
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_index = static_cast<unsigned>(index);
  request.append(&header, sizeof header);
  request.attribute(IFA_LOCAL, &local.network_order, sizeof local.network_order);
  request.attribute(IFA_ADDRESS, &peer.network_order, sizeof peer.network_order);
  return request;
}

Request add_route(Ipv4 destination, int prefix_length, Ipv4 gateway, int index) {
  Request request(fmt::format("add route {}/{} via {} on link {}", destination.text(),
                              prefix_length, gateway.text(), index),
                  RTM_NEWROUTE, CREATE);
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = static_cast<unsigned char>(prefix_length);
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = RTPROT_BOOT;
  header.rtm_scope = RT_SCOPE_UNIVERSE;
  header.rtm_type = RTN_UNICAST;
  request.append(&header, sizeof header);
  // A default route is one with length 0 and no destination attribute.
  if (prefix_length > 0) {
    request.attribute(RTA_DST, &destination.network_order, sizeof destination.network_order);
  }
  request.attribute(RTA_GATEWAY, &gateway.network_order, sizeof gateway.network_order);
  request.attribute_u32(RTA_OIF, static_cast<std::uint32_t>(index));
  return request;
}

Request add_rule(const Rule& rule) {
  Request request(fmt::format("add rule {}", rule.priority), RTM_NEWRULE, CREATE);
  fib_rule_hdr header{};
  header.family = AF_INET;
  header.src_len = static_cast<std::uint8_t>(rule.source_length);
  header.dst_len = static_cast<std::uint8_t>(rule.destination_length);
  // A blackhole decides by itself and needs no table; any other rule sends the lookup to the main
  // table.
  header.table = rule.blackhole ? RT_TABLE_UNSPEC : RT_TABLE_MAIN;
  header.action = rule.blackhole ? FR_ACT_BLACKHOLE : FR_ACT_TO_TBL;
  request.append(&header, sizeof header);
  request.attribute_u32(FRA_PRIORITY, rule.priority);
  // Length 0 matches any address, so the attribute is left out; the same goes for the destination
  // and for an empty input link.
  if (rule.source_length > 0) {
    request.attribute(FRA_SRC, &rule.source.network_order, sizeof rule.source.network_order);
  }
  if (rule.destination_length > 0) {
    request.attribute(FRA_DST, &rule.destination.network_order,
                      sizeof rule.destination.network_order);
  }
  if (!rule.input_link.empty()) request.attribute_string(FRA_IIFNAME, rule.input_link);
  return request;
}

base::IoResult<Socket> Socket::open() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::unexpected(base::IoError::failed("open route netlink socket", errno));
  // Errors need not echo the whole request back.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(base::IoError::failed("bind route netlink socket", errno));
  }
  return Socket(std::move(fd));
}

// The callback reports success even when open() fails, so an error from within() concerns the
// namespace switch, and the socket's own error comes back through the result captured here.
base::IoResult<Socket> Socket::open_in(int netns_fd) {
  base::IoResult<Socket> opened = std::unexpected(base::IoError::other("not opened"));
  if (auto entered = netns::within(netns_fd,
                                   [&]() -> base::IoResult<> {
                                     opened = open();
                                     return {};
                                   });
      !entered) {
    return std::unexpected(entered.error());
  }
  return opened;
}

base::IoResult<> Socket::apply(Request request) {
  return apply(std::span<Request>(&request, 1));
}

// The kernel takes the messages in order and goes on after a refusal, so a batch is not undone as
// a whole: later requests may have taken effect although an error is returned.
base::IoResult<> Socket::apply(std::span<Request> requests) {
  if (requests.empty()) return {};
  // With a first number of 5, three requests get 5, 6 and 7, and an answer numbered 6 belongs to
  // requests[1].
  const std::uint32_t first = next_sequence_;
  std::vector<std::byte> datagram;
  for (auto& request : requests) {
    request.set_sequence(next_sequence_++);
    datagram.insert(datagram.end(), request.bytes().begin(), request.bytes().end());
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                    reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(base::IoError::failed(requests.front().step(), errno));

  std::size_t answered = 0;
  std::optional<base::IoError> refused;
  alignas(nlmsghdr) std::byte buffer[16384];
  while (answered < requests.size()) {
    const ssize_t received = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::IoError::failed(requests[answered].step(), errno));
    }
    auto left = static_cast<int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      // NLMSG_ERROR carries acknowledgements too, with error 0. Other messages, such as the link
      // description that link_exists asks for, are passed over.
      if (message->nlmsg_type != NLMSG_ERROR) continue;
      const std::uint32_t sequence = message->nlmsg_seq;
      // Skips answers from outside this batch, such as those still queued when an earlier call
      // gave up on a receive error.
      if (sequence < first || sequence >= first + requests.size()) continue;
      const auto* answer = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      ++answered;
      // The kernel sends errno values negated. Only the first refusal is kept, but reading goes on
      // so that the remaining answers do not stay queued for the next call.
      if (answer->error != 0 && !refused) {
        refused = base::IoError::failed(requests[sequence - first].step(), -answer->error);
      }
    }
  }
  if (refused) return std::unexpected(*refused);
  return {};
}

// Asks for a single link and looks only at the acknowledgement: success means it exists, ENODEV
// that it does not, and any other error is passed on rather than taken as absence.
base::IoResult<bool> Socket::link_exists(int index) {
  Request request(fmt::format("look up link {}", index), RTM_GETLINK, CHANGE);
  const ifinfomsg header = link_header(index, false);
  request.append(&header, sizeof header);
  auto found = apply(std::move(request));
  if (found) return true;
  if (found.error().os_errno == ENODEV) return false;
  return std::unexpected(found.error());
}

}  // namespace qo::network::netlink
