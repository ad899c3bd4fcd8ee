#pragma once
// The server's count of requests per flow, for the extended reply's `flow_received`: a client
// compares it with what it sent to tell a request lost on the way out from a reply lost on the
// way back. Pure code with no sockets: a session reduces a request to a FlowKey and asks.
#include <cstddef>
#include <cstdint>
#include <memory>

struct sockaddr;

namespace echovane::server {

// A flow within one server port: the request's source address and port and its payload (a
// client session's random value). The port the request reached is the table's own, since each
// port's session keeps a table. An IPv4 address is kept in its v4-mapped form, so an IPv4
// client of an IPv6 socket is the same flow as when it reaches an IPv4 one.
struct FlowKey {
  std::uint64_t address_high = 0;  // the address's first 64 bits, network order read big-endian
  std::uint64_t address_low = 0;   // its last 64 bits
  std::uint64_t payload = 0;
  std::uint16_t port = 0;  // source port

  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// The flow of a request from `sender` (AF_INET or AF_INET6; anything else is address 0, port 0)
// carrying `payload`.
FlowKey flow_key_of(const sockaddr* sender, std::uint64_t payload) noexcept;

// A fixed number of flows, allocated and initialised once: nothing is allocated per datagram,
// and the memory does not grow with the number of flows seen. A flow that is not in the table
// takes a free entry or, when there is none, the entry of the least recently seen flow, whose
// count is forgotten (should it come back, it starts again at 1, which its client reads as a
// restart). Entries are found through a hash with a seed chosen at start, so that which flows
// share a chain cannot be arranged from outside. One session's table: not thread-safe.
//
// Cost: kEntryBytes per flow (the entry and its share of the hash index).
class FlowTable {
 public:
  static constexpr std::size_t kEntryBytes = 56;

  // `capacity` is rounded up to a power of two, at least 1.
  FlowTable(std::size_t capacity, std::uint64_t seed);
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;
  ~FlowTable();

  // Counts one more request of `flow`; returns its count, this one included (1 for a flow that
  // was not in the table). The flow becomes the most recently seen.
  std::uint64_t count(const FlowKey& flow) noexcept;

  std::size_t capacity() const noexcept { return capacity_; }

  // Flows kept per port of a server with `ports` ports: kServerFlows shared out evenly (as a
  // power of two), at least kMinPortFlows. Every port's table is allocated when its session
  // starts, so the whole server holds kServerFlows * kEntryBytes (1.75 MiB) up to 512 ports,
  // and kMinPortFlows * kEntryBytes (3.5 KiB) per port beyond.
  static constexpr std::size_t kServerFlows = 32768;
  static constexpr std::size_t kMinPortFlows = 64;
  static std::size_t capacity_for_ports(std::size_t ports) noexcept;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // The key's fields are laid out around the links so that an entry takes 48 bytes.
  struct Entry {
    std::uint64_t address_high = 0;
    std::uint64_t address_low = 0;
    std::uint64_t payload = 0;
    std::uint64_t received = 0;
    std::uint32_t newer = kNone;  // the next more recently seen entry
    std::uint32_t older = kNone;  // the next less recently seen entry
    std::uint32_t chain = kNone;  // the next entry of the same hash bucket
    std::uint16_t port = 0;

    bool holds(const FlowKey& k) const noexcept {
      return address_low == k.address_low && payload == k.payload && port == k.port && address_high == k.address_high;
    }
    FlowKey key() const noexcept { return FlowKey{address_high, address_low, payload, port}; }
  };
  static_assert(sizeof(Entry) == 48);

  std::size_t bucket_of(const FlowKey& flow) const noexcept;
  void unlink_recency(std::uint32_t e) noexcept;
  void push_newest(std::uint32_t e) noexcept;
  void unlink_chain(std::uint32_t e) noexcept;

  std::size_t capacity_;
  std::size_t bucket_mask_;
  std::uint64_t seed_;
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<std::uint32_t[]> buckets_;  // twice as many as entries, so chains stay short
  std::uint32_t used_ = 0;                    // entries taken so far, from the front
  std::uint32_t newest_ = kNone;
  std::uint32_t oldest_ = kNone;
};

}  // namespace echovane::server
