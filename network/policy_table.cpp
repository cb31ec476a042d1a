#include "network/policy_table.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <tuple>

#include "base/log.h"
#include "network/host_network.h"
#include "network/netns.h"

namespace qo::network {

bool PolicyTable::Element::operator<(const Element& other) const {
  return std::tie(set, key, key_end) < std::tie(other.set, other.key, other.key_end);
}

void MnlSocketClose::operator()(mnl_socket* socket) const {
  mnl_socket_close(socket);
}

namespace {

using netlink::Ipv4;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "sandbox::net";
constexpr std::string_view FORWARD_CHAIN = "forward";
constexpr std::string_view PREROUTING_CHAIN = "prerouting";
constexpr std::string_view OUTBOUND_SET = "outbound";
constexpr std::string_view REFUSED_SET = "refused";
constexpr std::string_view ALLOWED_SET = "ranges";
constexpr std::string_view ALLOWED_PORTS_SET = "ranges_ports";
// Single addresses, from entries and from DNS answers: hash sets, whose elements the kernel adds
// and removes far more cheaply than those of the interval sets.
constexpr std::string_view RESOLVED_SET = "hosts";
constexpr std::string_view RESOLVED_PORTS_SET = "hosts_ports";
// Data types of nftables' own type registry, so that the table reads well in `nft list`:
// ipv4_addr 7, inet_proto 12, inet_service 13; a concatenation packs them 6 bits each.
constexpr std::uint32_t TYPE_IPV4 = 7;
constexpr std::uint32_t TYPE_PROTO = 12;
constexpr std::uint32_t TYPE_SERVICE = 13;
constexpr std::uint32_t concat_type(std::initializer_list<std::uint32_t> types) {
  std::uint32_t out = 0;
  for (auto type : types) out = out << 6 | type;
  return out;
}

using SocketOwner = std::unique_ptr<mnl_socket, MnlSocketClose>;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
void free_table(nftnl_table* t) {
  nftnl_table_free(t);
}
void free_chain(nftnl_chain* c) {
  nftnl_chain_free(c);
}
void free_rule(nftnl_rule* r) {
  nftnl_rule_free(r);
}
void free_set(nftnl_set* s) {
  nftnl_set_free(s);
}
using TableOwner = std::unique_ptr<nftnl_table, Freer<nftnl_table, free_table>>;
using ChainOwner = std::unique_ptr<nftnl_chain, Freer<nftnl_chain, free_chain>>;
using RuleOwner = std::unique_ptr<nftnl_rule, Freer<nftnl_rule, free_rule>>;
using SetOwner = std::unique_ptr<nftnl_set, Freer<nftnl_set, free_set>>;

const std::string TABLE_NAME(POLICY_TABLE);

std::string text(std::string_view view) {
  return std::string(view);
}

// One netlink transaction: messages between a batch begin and a batch end, each acknowledged.
class Batch {
 public:
  // A run's largest batch (256 entries, each with a port: 512 elements of 16-byte keys) takes
  // about 40 KiB.
  static constexpr std::size_t LIMIT = 1 << 16;

  // The buffer holds twice the limit: the message that passes the limit is still written whole.
  explicit Batch(std::uint32_t& sequence) : sequence_(sequence), buffer_(2 * LIMIT) {
    batch_ = mnl_nlmsg_batch_start(buffer_.data(), LIMIT);
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), sequence_++);
    mnl_nlmsg_batch_next(batch_);
  }
  ~Batch() { mnl_nlmsg_batch_stop(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // A message header of `type` for the caller to fill. Once the batch is full, the messages go to
  // a scratch buffer that is never sent, and commit() fails.
  nlmsghdr* header(std::uint16_t type, std::uint16_t flags) {
    if (full_) scratch_.assign(2 * LIMIT, 0);
    char* at = full_ ? scratch_.data() : static_cast<char*>(mnl_nlmsg_batch_current(batch_));
    auto* header = nftnl_nlmsg_build_hdr(at, type, NFPROTO_INET, flags | NLM_F_ACK, sequence_++);
    ++messages_;
    return header;
  }
  // After the payload of the last header is built.
  void next() {
    if (!full_ && !mnl_nlmsg_batch_next(batch_)) full_ = true;
  }

  // Sends the batch and reads one answer per message; the first refusal is the error.
  base::IoResult<> commit(mnl_socket* socket, std::string_view step) {
    if (full_) return std::unexpected(base::IoError::failed(text(step), EMSGSIZE));
    const std::uint32_t first = sequence_ - messages_;
    const std::uint32_t last = sequence_ - 1;
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), sequence_++);
    mnl_nlmsg_batch_next(batch_);
    if (mnl_socket_sendto(socket, mnl_nlmsg_batch_head(batch_), mnl_nlmsg_batch_size(batch_)) < 0)
      return std::unexpected(base::IoError::failed(text(step), errno));
    std::size_t answers = 0;
    int refusal = 0;
    std::vector<char> reply(1 << 16);
    while (answers < messages_) {
      const ssize_t size = mnl_socket_recvfrom(socket, reply.data(), reply.size());
      if (size < 0) return std::unexpected(base::IoError::failed(text(step), errno));
      int remaining = static_cast<int>(size);
      for (auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
           mnl_nlmsg_ok(header, remaining); header = mnl_nlmsg_next(header, &remaining)) {
        // An answer to an earlier transaction that gave up early.
        if (header->nlmsg_seq < first || header->nlmsg_seq > last) continue;
        if (header->nlmsg_type != NLMSG_ERROR) continue;
        const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
        ++answers;
        if (error->error != 0 && refusal == 0) refusal = -error->error;
      }
    }
    if (refusal != 0) return std::unexpected(base::IoError::failed(text(step), refusal));
    return {};
  }

 private:
  std::uint32_t& sequence_;
  std::vector<char> buffer_;
  std::vector<char> scratch_;
  mnl_nlmsg_batch* batch_;
  std::size_t messages_ = 0;
  bool full_ = false;
};

TableOwner make_table() {
  TableOwner table(nftnl_table_alloc());
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, TABLE_NAME.c_str());
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  return table;
}

void add_table_message(Batch& batch, std::uint16_t type, std::uint16_t flags) {
  TableOwner table = make_table();
  nftnl_table_nlmsg_build_payload(batch.header(type, flags), table.get());
  batch.next();
}

struct SetShape {
  std::string_view name;
  std::uint32_t id;
  std::uint32_t flags;
  std::uint32_t key_type;
  std::vector<std::uint8_t> fields;  // the length of each field of the key, in bytes
  std::uint32_t key_size() const {
    std::uint32_t size = 0;
    for (auto field : fields) size += (field + 3u) / 4 * 4;
    return size;
  }
};

const std::array<SetShape, 6> SETS = {{
    {OUTBOUND_SET, 1, 0, TYPE_IPV4, {4}},
    {REFUSED_SET, 2, NFT_SET_INTERVAL, TYPE_IPV4, {4}},
    {ALLOWED_SET,
     3,
     NFT_SET_INTERVAL | NFT_SET_CONCAT,
     concat_type({TYPE_IPV4, TYPE_IPV4}),
     {4, 4}},
    {ALLOWED_PORTS_SET,
     4,
     NFT_SET_INTERVAL | NFT_SET_CONCAT,
     concat_type({TYPE_IPV4, TYPE_IPV4, TYPE_PROTO, TYPE_SERVICE}),
     {4, 4, 1, 2}},
    {RESOLVED_SET, 5, NFT_SET_TIMEOUT, concat_type({TYPE_IPV4, TYPE_IPV4}), {4, 4}},
    {RESOLVED_PORTS_SET,
     6,
     NFT_SET_TIMEOUT,
     concat_type({TYPE_IPV4, TYPE_IPV4, TYPE_PROTO, TYPE_SERVICE}),
     {4, 4, 1, 2}},
}};

const SetShape& shape_of(std::string_view name) {
  return *std::find_if(SETS.begin(), SETS.end(), [&](const SetShape& s) { return s.name == name; });
}

SetOwner make_set(const SetShape& shape) {
  SetOwner set(nftnl_set_alloc());
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, TABLE_NAME.c_str());
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, text(shape.name).c_str());
  nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  return set;
}

void add_set_message(Batch& batch, const SetShape& shape) {
  SetOwner set = make_set(shape);
  nftnl_set_set_u32(set.get(), NFTNL_SET_ID, shape.id);
  nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS, shape.flags);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, shape.key_type);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, shape.key_size());
  if ((shape.flags & NFT_SET_INTERVAL) != 0 && shape.fields.size() > 1)
    nftnl_set_set_data(set.get(), NFTNL_SET_DESC_CONCAT, shape.fields.data(),
                       static_cast<std::uint32_t>(shape.fields.size()));
  nftnl_set_nlmsg_build_payload(batch.header(NFT_MSG_NEWSET, NLM_F_CREATE), set.get());
  batch.next();
}

// Expressions of one rule.
class RuleBuilder {
 public:
  explicit RuleBuilder(std::string_view chain = FORWARD_CHAIN) : rule_(nftnl_rule_alloc()) {
    nftnl_rule_set_u32(rule_.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, TABLE_NAME.c_str());
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_CHAIN, text(chain).c_str());
  }

  RuleBuilder& meta(std::uint32_t key, std::uint32_t reg) {
    auto* e = add("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, reg);
    return *this;
  }
  RuleBuilder& payload(std::uint32_t base, std::uint32_t offset, std::uint32_t size,
                       std::uint32_t reg) {
    auto* e = add("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, size);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, reg);
    return *this;
  }
  RuleBuilder& equals(std::uint32_t reg, const void* data, std::uint32_t size,
                      std::uint32_t op = NFT_CMP_EQ) {
    auto* e = add("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, reg);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, size);
    return *this;
  }
  // reg &= mask (four bytes).
  RuleBuilder& mask(std::uint32_t reg, std::uint32_t network_order_mask) {
    const std::uint32_t zero = 0;
    auto* e = add("bitwise");
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, reg);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, 4);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &network_order_mask, 4);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &zero, 4);
    return *this;
  }
  RuleBuilder& ct_state_in(std::uint32_t states) {
    auto* ct = add("ct");
    nftnl_expr_set_u32(ct, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
    nftnl_expr_set_u32(ct, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    const std::uint32_t zero = 0;
    auto* bitwise = add("bitwise");
    nftnl_expr_set_u32(bitwise, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(bitwise, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(bitwise, NFTNL_EXPR_BITWISE_LEN, sizeof states);
    nftnl_expr_set(bitwise, NFTNL_EXPR_BITWISE_MASK, &states, sizeof states);
    nftnl_expr_set(bitwise, NFTNL_EXPR_BITWISE_XOR, &zero, sizeof zero);
    auto* cmp = add("cmp");
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_NEQ);
    nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, &zero, sizeof zero);
    return *this;
  }
  RuleBuilder& ct_set_mark(std::uint32_t reg) {
    auto* e = add("ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_MARK);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_SREG, reg);
    return *this;
  }
  RuleBuilder& lookup(const SetShape& set, std::uint32_t reg, bool inverted = false) {
    auto* e = add("lookup");
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, reg);
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, text(set.name).c_str());
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, set.id);
    if (inverted) nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, NFT_LOOKUP_F_INV);
    return *this;
  }
  RuleBuilder& accept() {
    auto* e = add("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
    return *this;
  }
  RuleBuilder& reject(std::uint32_t type, std::uint8_t code) {
    auto* e = add("reject");
    nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, type);
    nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, code);
    return *this;
  }

  void append_to(Batch& batch) {
    nftnl_rule_nlmsg_build_payload(batch.header(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND),
                                   rule_.get());
    batch.next();
  }

 private:
  nftnl_expr* add(const char* name) {
    nftnl_expr* e = nftnl_expr_alloc(name);
    nftnl_rule_add_expr(rule_.get(), e);  // the rule owns it
    return e;
  }
  RuleOwner rule_;
};

// IPv4 header: source at 12, destination at 16; TCP and UDP destination port at 2.
constexpr std::uint32_t SOURCE_OFFSET = 12;
constexpr std::uint32_t DESTINATION_OFFSET = 16;
constexpr std::uint32_t PORT_OFFSET = 2;

// Loads (source . destination [. protocol . destination port]) into consecutive registers.
RuleBuilder& load_key(RuleBuilder& rule, bool with_port) {
  rule.payload(NFT_PAYLOAD_NETWORK_HEADER, SOURCE_OFFSET, 4, NFT_REG32_00)
      .payload(NFT_PAYLOAD_NETWORK_HEADER, DESTINATION_OFFSET, 4, NFT_REG32_01);
  if (with_port)
    rule.meta(NFT_META_L4PROTO, NFT_REG32_02)
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, PORT_OFFSET, 2, NFT_REG32_03);
  return rule;
}

void add_base_chain(Batch& batch, std::string_view name, std::uint32_t hook) {
  ChainOwner chain(nftnl_chain_alloc());
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, TABLE_NAME.c_str());
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, text(name).c_str());
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, hook);
  nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, 0);
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, "filter");
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
  nftnl_chain_nlmsg_build_payload(batch.header(NFT_MSG_NEWCHAIN, NLM_F_CREATE), chain.get());
  batch.next();
}

// What matches `match` (nothing: everything) is refused at once rather than dropped: a program
// fails instead of waiting for a time-out, and learns nothing it could not learn from the refusal
// anyway. TCP gets a reset, the rest an ICMP "administratively prohibited".
void add_refusals(Batch& batch, std::string_view chain,
                  const std::function<void(RuleBuilder&)>& match = {}) {
  const std::uint8_t tcp = IPPROTO_TCP;
  RuleBuilder tcp_rule(chain);
  if (match) match(tcp_rule);
  tcp_rule.meta(NFT_META_L4PROTO, NFT_REG_2)
      .equals(NFT_REG_2, &tcp, 1)
      .reject(NFT_REJECT_TCP_RST, 0)
      .append_to(batch);
  RuleBuilder other(chain);
  if (match) match(other);
  other.reject(NFT_REJECT_ICMPX_UNREACH, NFT_REJECT_ICMPX_ADMIN_PROHIBITED).append_to(batch);
}

// Before routing: the routing namespace drops what one sandbox sends another, and what goes to
// the daemon's side of the host link, silently (a policy rule, whatever this table holds); here
// that traffic is refused at once instead. Only the name server on the gateway stays reachable.
void add_prerouting_chain(Batch& batch) {
  add_base_chain(batch, PREROUTING_CHAIN, NF_INET_PRE_ROUTING);
  // From the host, and what the namespace sends itself.
  for (const std::uint32_t link : {static_cast<std::uint32_t>(ROUTER_UPLINK_INDEX),
                                   static_cast<std::uint32_t>(LOOPBACK_INDEX)}) {
    RuleBuilder(PREROUTING_CHAIN)
        .meta(NFT_META_IIF, NFT_REG_1)
        .equals(NFT_REG_1, &link, 4)
        .accept()
        .append_to(batch);
  }
  const std::uint8_t ipv4 = NFPROTO_IPV4;
  const std::uint32_t gateway = Ipv4::literal(GATEWAY).network_order;
  // Flows to the name server carry their sandbox's address as the connection mark too, so that
  // they go with the run like its forwarded flows (see the forward chain).
  RuleBuilder(PREROUTING_CHAIN)
      .meta(NFT_META_NFPROTO, NFT_REG_1)
      .equals(NFT_REG_1, &ipv4, 1)
      .payload(NFT_PAYLOAD_NETWORK_HEADER, DESTINATION_OFFSET, 4, NFT_REG_1)
      .equals(NFT_REG_1, &gateway, 4)
      .payload(NFT_PAYLOAD_NETWORK_HEADER, SOURCE_OFFSET, 4, NFT_REG_1)
      .ct_set_mark(NFT_REG_1)
      .accept()
      .append_to(batch);
  const std::uint32_t sandbox_net = Ipv4::literal("172.21.86.0").network_order;
  const std::uint32_t sandbox_mask = htonl(0xffffff00u);
  add_refusals(batch, PREROUTING_CHAIN, [&](RuleBuilder& rule) {
    rule.meta(NFT_META_NFPROTO, NFT_REG_1)
        .equals(NFT_REG_1, &ipv4, 1)
        .payload(NFT_PAYLOAD_NETWORK_HEADER, DESTINATION_OFFSET, 4, NFT_REG_1)
        .mask(NFT_REG_1, sandbox_mask)
        .equals(NFT_REG_1, &sandbox_net, 4);
  });
}

void add_forward_chain(Batch& batch) {
  add_base_chain(batch, FORWARD_CHAIN, NF_INET_FORWARD);

  // Answers to what a sandbox was allowed to open, and what the host sends a sandbox (the host's
  // own rules decide that).
  RuleBuilder()
      .ct_state_in(NF_CT_STATE_BIT(IP_CT_ESTABLISHED) | NF_CT_STATE_BIT(IP_CT_RELATED))
      .accept()
      .append_to(batch);
  const std::uint32_t uplink = ROUTER_UPLINK_INDEX;
  RuleBuilder()
      .meta(NFT_META_IIF, NFT_REG_1)
      .equals(NFT_REG_1, &uplink, 4)
      .accept()
      .append_to(batch);
  // From here on the packet comes from a sandbox. Sandboxes have no IPv6 route; should one ever
  // appear, IPv6 is refused whatever it carries, so that it cannot become a way around every IPv4
  // rule here.
  // Non-IPv4 falls through every lookup below (each starts with the IPv4 check) to the refusal.
  const std::uint8_t ipv4 = NFPROTO_IPV4;
  // Every flow a sandbox starts carries its address as the connection mark, so that the flows go
  // with the run's policy: else a later run of the address could send on an answered flow of the
  // earlier one (same ports, same destination) as "established", past its own policy.
  RuleBuilder()
      .meta(NFT_META_NFPROTO, NFT_REG_1)
      .equals(NFT_REG_1, &ipv4, 1)
      .payload(NFT_PAYLOAD_NETWORK_HEADER, SOURCE_OFFSET, 4, NFT_REG_1)
      .ct_set_mark(NFT_REG_1)
      .append_to(batch);
  for (bool with_port : {false, true}) {
    RuleBuilder rule;
    rule.meta(NFT_META_NFPROTO, NFT_REG_1).equals(NFT_REG_1, &ipv4, 1);
    load_key(rule, with_port)
        .lookup(shape_of(with_port ? ALLOWED_PORTS_SET : ALLOWED_SET), NFT_REG32_00)
        .accept()
        .append_to(batch);
  }
  for (bool with_port : {false, true}) {
    RuleBuilder rule;
    rule.meta(NFT_META_NFPROTO, NFT_REG_1).equals(NFT_REG_1, &ipv4, 1);
    load_key(rule, with_port)
        .lookup(shape_of(with_port ? RESOLVED_PORTS_SET : RESOLVED_SET), NFT_REG32_00)
        .accept()
        .append_to(batch);
  }
  RuleBuilder()
      .meta(NFT_META_NFPROTO, NFT_REG_1)
      .equals(NFT_REG_1, &ipv4, 1)
      .payload(NFT_PAYLOAD_NETWORK_HEADER, SOURCE_OFFSET, 4, NFT_REG_1)
      .lookup(shape_of(OUTBOUND_SET), NFT_REG_1)
      .payload(NFT_PAYLOAD_NETWORK_HEADER, DESTINATION_OFFSET, 4, NFT_REG_1)
      .lookup(shape_of(REFUSED_SET), NFT_REG_1, true)
      .accept()
      .append_to(batch);
  // Everything else.
  add_refusals(batch, FORWARD_CHAIN);
}

std::array<std::uint8_t, 16> bytes_of(
    std::initializer_list<std::pair<const void*, std::size_t>> fields) {
  std::array<std::uint8_t, 16> out{};
  std::size_t at = 0;
  for (const auto& [data, size] : fields) {
    std::memcpy(out.data() + at, data, size);
    at += (size + 3) / 4 * 4;
  }
  return out;
}

// An element of a concatenated set: (sandbox . destination range [. protocol . port]).
PolicyTable::Element range_element(Ipv4 sandbox, const AddressRange& range,
                                   std::optional<std::uint8_t> protocol,
                                   std::optional<std::uint16_t> port) {
  PolicyTable::Element element;
  const Ipv4 first = range.address;
  const Ipv4 last = range.last();
  const std::uint16_t port_bytes = htons(port.value_or(0));
  const std::uint8_t proto = protocol.value_or(0);
  if (protocol) {
    element.set = ALLOWED_PORTS_SET;
    element.key = bytes_of(
        {{&sandbox.network_order, 4}, {&first.network_order, 4}, {&proto, 1}, {&port_bytes, 2}});
    element.key_end = bytes_of(
        {{&sandbox.network_order, 4}, {&last.network_order, 4}, {&proto, 1}, {&port_bytes, 2}});
    element.key_size = 16;
  } else {
    element.set = ALLOWED_SET;
    element.key = bytes_of({{&sandbox.network_order, 4}, {&first.network_order, 4}});
    element.key_end = bytes_of({{&sandbox.network_order, 4}, {&last.network_order, 4}});
    element.key_size = 8;
  }
  element.has_key_end = true;
  return element;
}

// An element of a hash set: (sandbox . address [. protocol . port]).
PolicyTable::Element host_element(Ipv4 sandbox, Ipv4 address, std::optional<std::uint8_t> protocol,
                                  std::optional<std::uint16_t> port) {
  PolicyTable::Element element;
  if (protocol) {
    const std::uint16_t port_bytes = htons(port.value_or(0));
    const std::uint8_t proto = *protocol;
    element.set = RESOLVED_PORTS_SET;
    element.key = bytes_of(
        {{&sandbox.network_order, 4}, {&address.network_order, 4}, {&proto, 1}, {&port_bytes, 2}});
    element.key_size = 16;
  } else {
    element.set = RESOLVED_SET;
    element.key = bytes_of({{&sandbox.network_order, 4}, {&address.network_order, 4}});
    element.key_size = 8;
  }
  return element;
}

// The elements of `policy` for the sandbox at `sandbox`: TCP and UDP each for a port.
std::vector<PolicyTable::Element> elements_of(Ipv4 sandbox, const NetworkPolicy& policy) {
  std::vector<PolicyTable::Element> elements;
  if (policy.mode == NetworkMode::Outbound) {
    PolicyTable::Element element;
    element.set = OUTBOUND_SET;
    element.key = bytes_of({{&sandbox.network_order, 4}});
    element.key_size = 4;
    elements.push_back(element);
  }
  for (const auto& allowed : policy.ranges) {
    const bool host = allowed.range.prefix_length == 32;
    const auto element = [&](std::optional<std::uint8_t> protocol) {
      return host ? host_element(sandbox, allowed.range.address, protocol, allowed.port)
                  : range_element(sandbox, allowed.range, protocol, allowed.port);
    };
    if (!allowed.port) {
      elements.push_back(element(std::nullopt));
      continue;
    }
    for (std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}})
      elements.push_back(element(protocol));
  }
  // The kernel refuses an element equal to one of the same transaction (a repeated entry).
  std::sort(elements.begin(), elements.end());
  elements.erase(std::unique(elements.begin(), elements.end(),
                             [](const auto& a, const auto& b) { return !(a < b) && !(b < a); }),
                 elements.end());
  return elements;
}

// The refused ranges as interval elements: a start, and an end flagged as such one past the last
// address (none for a range that runs to the top); touching ranges merged first.
std::vector<PolicyTable::Element> refused_elements() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& range : refused_ranges())
    spans.emplace_back(range.address.host_order(), std::uint64_t{range.last().host_order()} + 1);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  std::vector<PolicyTable::Element> elements;
  for (const auto& [start, end] : merged) {
    for (auto [value, is_end] : {std::pair{start, false}, std::pair{end, true}}) {
      if (value > 0xffffffffu) continue;
      PolicyTable::Element element;
      element.set = REFUSED_SET;
      const std::uint32_t address = htonl(static_cast<std::uint32_t>(value));
      element.key = bytes_of({{&address, 4}});
      element.key_size = 4;
      element.interval_end = is_end;
      elements.push_back(element);
    }
  }
  return elements;
}

// One NEWSETELEM or DELSETELEM message per set.
void add_element_messages(Batch& batch, const std::vector<PolicyTable::Element>& elements,
                          bool add) {
  for (const auto& shape : SETS) {
    SetOwner set = make_set(shape);
    bool any = false;
    for (const auto& element : elements) {
      if (element.set != shape.name) continue;
      nftnl_set_elem* e = nftnl_set_elem_alloc();
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, element.key.data(), element.key_size);
      if (element.has_key_end)
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY_END, element.key_end.data(), element.key_size);
      if (element.interval_end)
        nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
      if (add && element.timeout.count() > 0)
        nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT,
                               static_cast<std::uint64_t>(element.timeout.count()));
      nftnl_set_elem_add(set.get(), e);  // the set owns it
      any = true;
    }
    if (!any) continue;
    nftnl_set_elems_nlmsg_build_payload(
        batch.header(add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM, add ? NLM_F_CREATE : 0),
        set.get());
    batch.next();
  }
}

}  // namespace

AppliedPolicy::AppliedPolicy(std::shared_ptr<PolicyTable> table, Ipv4 sandbox)
    : table_(std::move(table)), sandbox_(sandbox) {}

AppliedPolicy::~AppliedPolicy() {
  table_->remove(sandbox_);
}

PolicyTable::PolicyTable(Key, base::UniqueFd netns,
                         std::unique_ptr<mnl_socket, MnlSocketClose> socket)
    : netns_(std::move(netns)), socket_(std::move(socket)) {}

base::IoResult<std::shared_ptr<PolicyTable>> PolicyTable::create(int netns_fd) {
  SocketOwner socket;
  auto opened = netns::within(netns_fd, [&]() -> base::IoResult<> {
    socket.reset(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!socket)
      return std::unexpected(base::IoError::failed("open netfilter netlink socket", errno));
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
      return std::unexpected(base::IoError::failed("bind netfilter netlink socket", errno));
    // The kernel answers every request at once; should an answer ever go missing, a run fails
    // instead of its thread (and every later run behind the table's lock) waiting for ever.
    const timeval limit{5, 0};
    if (::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &limit,
                     sizeof limit) != 0)
      return std::unexpected(base::IoError::failed("bound netfilter netlink answers", errno));
    return {};
  });
  if (!opened) return std::unexpected(opened.error());
  // Refusals are ICMP errors sent by this namespace: without a rate limit on them every refused
  // packet gets its answer, so that a program retrying at once still fails at once.
  if (auto written = netns::write_sysctl(netns_fd, "/proc/sys/net/ipv4/icmp_ratelimit", "0");
      !written)
    return std::unexpected(written.error());
  auto own_netns = base::UniqueFd(::fcntl(netns_fd, F_DUPFD_CLOEXEC, 0));
  if (!own_netns)
    return std::unexpected(base::IoError::failed("duplicate namespace descriptor", errno));
  auto table = std::make_shared<PolicyTable>(Key(), std::move(own_netns), std::move(socket));
  std::lock_guard lock(table->mutex_);
  Batch batch(table->sequence_);
  // Made and deleted first, so that a stale table of an earlier daemon goes whether it exists or
  // not, in the same transaction that makes the new one.
  add_table_message(batch, NFT_MSG_NEWTABLE, NLM_F_CREATE);
  add_table_message(batch, NFT_MSG_DELTABLE, 0);
  add_table_message(batch, NFT_MSG_NEWTABLE, NLM_F_CREATE);
  for (const auto& shape : SETS) add_set_message(batch, shape);
  add_prerouting_chain(batch);
  add_forward_chain(batch);
  add_element_messages(batch, refused_elements(), true);
  if (auto committed = batch.commit(table->socket_.get(), "make nftables table qo_sandboxd");
      !committed)
    return std::unexpected(committed.error());
  return table;
}

PolicyTable::~PolicyTable() {
  {
    std::lock_guard lock(mutex_);
    Batch batch(sequence_);
    add_table_message(batch, NFT_MSG_DELTABLE, 0);
    if (auto deleted = batch.commit(socket_.get(), "delete nftables table qo_sandboxd"); !deleted)
      base::log::warn(LOG_TARGET, "{}", deleted.error().text());
  }
}

base::IoResult<> PolicyTable::send(const std::vector<Element>& elements, bool add) {
  if (elements.empty()) return {};
  Batch batch(sequence_);
  add_element_messages(batch, elements, add);
  return batch.commit(socket_.get(), add ? "add sandbox policy" : "remove sandbox policy");
}

base::IoResult<std::unique_ptr<AppliedPolicy>> PolicyTable::apply(Ipv4 sandbox,
                                                                  const NetworkPolicy& policy) {
  std::vector<Element> elements = elements_of(sandbox, policy);
  std::lock_guard lock(mutex_);
  if (runs_.contains(sandbox.network_order))
    return std::unexpected(base::IoError::with_text(
        EEXIST, fmt::format("sandbox address {} already has a network policy", sandbox.text())));
  if (auto sent = send(elements, true); !sent) return std::unexpected(sent.error());
  runs_.emplace(sandbox.network_order, Run{policy, std::move(elements), {}});
  return std::make_unique<AppliedPolicy>(shared_from_this(), sandbox);
}

std::optional<NetworkPolicy> PolicyTable::policy_of(Ipv4 sandbox) const {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(sandbox.network_order);
  if (found == runs_.end()) return std::nullopt;
  return found->second.policy;
}

base::IoResult<> PolicyTable::forget_flows(Ipv4 sandbox) {
  // The connection tracking entries marked with the address (see the forward chain).
  std::array<char, 256> request{};
  nlmsghdr* header = mnl_nlmsg_put_header(request.data());
  header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  const std::uint32_t sequence = sequence_++;
  header->nlmsg_seq = sequence;
  auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
  family->nfgen_family = AF_INET;
  family->version = NFNETLINK_V0;
  family->res_id = 0;
  mnl_attr_put_u32(header, CTA_MARK, htonl(sandbox.network_order));
  mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(0xffffffffu));
  if (mnl_socket_sendto(socket_.get(), header, header->nlmsg_len) < 0)
    return std::unexpected(base::IoError::failed("forget a sandbox's flows", errno));
  std::vector<char> reply(1 << 16);
  for (;;) {
    const ssize_t size = mnl_socket_recvfrom(socket_.get(), reply.data(), reply.size());
    if (size < 0) return std::unexpected(base::IoError::failed("forget a sandbox's flows", errno));
    int remaining = static_cast<int>(size);
    for (auto* answer = reinterpret_cast<const nlmsghdr*>(reply.data());
         mnl_nlmsg_ok(answer, remaining); answer = mnl_nlmsg_next(answer, &remaining)) {
      if (answer->nlmsg_seq != sequence || answer->nlmsg_type != NLMSG_ERROR) continue;
      const int error = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(answer))->error;
      // Nothing tracked at all yet.
      if (error != 0 && error != ENOENT)
        return std::unexpected(base::IoError::failed("forget a sandbox's flows", error));
      return {};
    }
  }
}

void PolicyTable::remove(Ipv4 sandbox) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(sandbox.network_order);
  if (found == runs_.end()) return;
  Run run = std::move(found->second);
  runs_.erase(found);
  if (auto sent = send(run.elements, false); !sent)
    base::log::error(LOG_TARGET, "Could not remove the network policy of {}: {}", sandbox.text(),
                     sent.error().text());
  // An element the kernel has let expire is gone already, and deleting it would fail the whole
  // transaction: the live ones go together, one at a time only when that fails.
  std::vector<Element> resolved;
  const auto now = Clock::now();
  for (const auto& [element, expires] : run.resolved)
    if (expires > now) resolved.push_back(element);
  if (!send(resolved, false)) {
    for (const auto& element : resolved) {
      if (auto sent = send({element}, false); !sent && sent.error().os_errno != ENOENT)
        base::log::error(LOG_TARGET, "Could not remove a resolved address of {}: {}",
                         sandbox.text(), sent.error().text());
    }
  }
  if (auto forgotten = forget_flows(sandbox); !forgotten)
    base::log::error(LOG_TARGET, "Could not forget the flows of {}: {}", sandbox.text(),
                     forgotten.error().text());
}

base::IoResult<> PolicyTable::allow_resolved(Ipv4 sandbox, Ipv4 address,
                                             std::optional<std::uint16_t> port,
                                             std::chrono::seconds ttl) {
  const auto lifetime = std::clamp(ttl, MIN_RESOLVED_TTL, MAX_RESOLVED_TTL);
  std::vector<Element> elements;
  for (std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
    Element element = host_element(
        sandbox, address, port ? std::optional<std::uint8_t>(protocol) : std::nullopt, port);
    element.timeout = lifetime;
    elements.push_back(element);
    if (!port) break;
  }
  std::lock_guard lock(mutex_);
  auto found = runs_.find(sandbox.network_order);
  if (found == runs_.end()) return {};
  Run& run = found->second;
  const auto expires = Clock::now() + lifetime;
  for (const auto& element : elements) {
    // An entry of the run names it already, for as long as the run lasts.
    if (std::ranges::any_of(run.elements, [&](const Element& listed) {
          return listed.set == element.set && listed.key == element.key;
        }))
      continue;
    auto known = run.resolved.find(element);
    if (known != run.resolved.end() && known->second >= expires) continue;
    // The kernel keeps an element's first timeout when it is added again: a longer one replaces
    // it. The old one may have expired meanwhile, and then there is nothing to delete.
    if (known != run.resolved.end() && known->second > Clock::now()) {
      if (auto deleted = send({element}, false); !deleted && deleted.error().os_errno != ENOENT)
        return deleted;
    }
    if (auto added = send({element}, true); !added) return added;
    run.resolved[element] = expires;
  }
  return {};
}

base::IoResult<std::size_t> PolicyTable::run_element_count() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  std::vector<char> reply(1 << 16);
  for (const auto& shape : SETS) {
    if (shape.name == REFUSED_SET) continue;
    std::array<char, 1024> request{};
    const std::uint32_t sequence = sequence_++;
    auto* header = nftnl_nlmsg_build_hdr(request.data(), NFT_MSG_GETSETELEM, NFPROTO_INET,
                                         NLM_F_DUMP, sequence);
    SetOwner set = make_set(shape);
    nftnl_set_elems_nlmsg_build_payload(header, set.get());
    if (mnl_socket_sendto(socket_.get(), header, header->nlmsg_len) < 0)
      return std::unexpected(base::IoError::failed("list sandbox policy", errno));
    bool done = false;
    while (!done) {
      const ssize_t size = mnl_socket_recvfrom(socket_.get(), reply.data(), reply.size());
      if (size < 0) return std::unexpected(base::IoError::failed("list sandbox policy", errno));
      int remaining = static_cast<int>(size);
      for (auto* answer = reinterpret_cast<const nlmsghdr*>(reply.data());
           mnl_nlmsg_ok(answer, remaining); answer = mnl_nlmsg_next(answer, &remaining)) {
        if (answer->nlmsg_seq != sequence) continue;
        if (answer->nlmsg_type == NLMSG_DONE) {
          done = true;
        } else if (answer->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(answer));
          if (error->error != 0)
            return std::unexpected(base::IoError::failed("list sandbox policy", -error->error));
          done = true;
        } else {
          SetOwner parsed(nftnl_set_alloc());
          if (nftnl_set_elems_nlmsg_parse(answer, parsed.get()) == 0)
            nftnl_set_elem_foreach(
                parsed.get(),
                [](nftnl_set_elem*, void* data) {
                  ++*static_cast<std::size_t*>(data);
                  return 0;
                },
                &count);
        }
      }
    }
  }
  return count;
}

}  // namespace qo::network
