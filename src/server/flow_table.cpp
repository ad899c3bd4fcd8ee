/*
 * Counts requests per flow in a fixed array of entries threaded by two kinds of links. A hash
 * chain per bucket finds the entry of a flow, and a doubly linked recency list from newest to
 * oldest picks the one to reuse. count() drives both: a hit moves the entry to the newest end, a
 * miss takes an unused entry or evicts the oldest. Links are array indexes, with kNone as the end
 * mark.
 */
#include "server/flow_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

namespace echovane::server {
namespace {

// A 64-bit finaliser (MurmurHash3's fmix64): every input bit affects every output bit.
std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t big_endian_u64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

}  // namespace

FlowKey flow_key_of(const sockaddr* sender, std::uint64_t payload) noexcept {
  FlowKey k;
  k.payload = payload;
  if (sender == nullptr) return k;
  if (sender->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sender, sizeof in);
    // ::ffff:a.b.c.d
    k.address_low = 0x0000FFFF00000000ULL | __builtin_bswap32(in.sin_addr.s_addr);
    k.port = ntohs(in.sin_port);
  } else if (sender->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sender, sizeof in6);
    k.address_high = big_endian_u64(in6.sin6_addr.s6_addr);
    k.address_low = big_endian_u64(in6.sin6_addr.s6_addr + 8);
    k.port = ntohs(in6.sin6_port);
  }
  return k;
}

std::size_t FlowTable::capacity_for_ports(std::size_t ports) noexcept {
  if (ports == 0) ports = 1;
  // 3 ports: 32768 / 3 = 10922, rounded down to 8192 each. 1000 ports: 32, raised to the minimum
  // of 64.
  const std::size_t share = std::bit_floor(kServerFlows / ports);
  return share < kMinPortFlows ? kMinPortFlows : share;
}

FlowTable::FlowTable(std::size_t capacity, std::uint64_t seed)
    : capacity_(std::bit_ceil(capacity == 0 ? std::size_t{1} : capacity)),
      bucket_mask_(2 * capacity_ - 1),
      seed_(seed),
      entries_(std::make_unique<Entry[]>(capacity_)),
      buckets_(std::make_unique<std::uint32_t[]>(2 * capacity_)) {
  // make_unique leaves zeros, and 0 is a valid entry index, so empty buckets must be marked.
  for (std::size_t b = 0; b <= bucket_mask_; ++b) buckets_[b] = kNone;
}

FlowTable::~FlowTable() = default;

std::size_t FlowTable::bucket_of(const FlowKey& flow) const noexcept {
  std::uint64_t h = mix(seed_ ^ flow.address_high);
  h = mix(h ^ flow.address_low);
  h = mix(h ^ flow.payload);
  h = mix(h ^ flow.port);
  return static_cast<std::size_t>(h) & bucket_mask_;
}

void FlowTable::unlink_recency(std::uint32_t e) noexcept {
  Entry& x = entries_[e];
  if (x.newer != kNone)
    entries_[x.newer].older = x.older;
  else
    newest_ = x.older;
  if (x.older != kNone)
    entries_[x.older].newer = x.newer;
  else
    oldest_ = x.newer;
  x.newer = x.older = kNone;
}

void FlowTable::push_newest(std::uint32_t e) noexcept {
  Entry& x = entries_[e];
  x.newer = kNone;
  x.older = newest_;
  if (newest_ != kNone)
    entries_[newest_].newer = e;
  else
    oldest_ = e;
  newest_ = e;
}

// Finds the bucket from the key stored in the entry, so it must run before that key is
// overwritten. `link` points at the bucket slot or at the previous entry's `chain`, so the head
// needs no special case. The entry must be in its chain, or the walk runs past the end.
void FlowTable::unlink_chain(std::uint32_t e) noexcept {
  std::uint32_t* link = &buckets_[bucket_of(entries_[e].key())];
  while (*link != e) link = &entries_[*link].chain;
  *link = entries_[e].chain;
  entries_[e].chain = kNone;
}

std::uint64_t FlowTable::count(const FlowKey& flow) noexcept {
  const std::size_t b = bucket_of(flow);
  for (std::uint32_t e = buckets_[b]; e != kNone; e = entries_[e].chain) {
    if (entries_[e].holds(flow)) {
      if (newest_ != e) {
        unlink_recency(e);
        push_newest(e);
      }
      return ++entries_[e].received;
    }
  }
  std::uint32_t e;
  if (used_ < capacity_) {
    e = used_++;
  } else {
    // A full table has at least one entry, so `oldest_` is valid here.
    e = oldest_;
    unlink_recency(e);
    unlink_chain(e);
  }
  Entry& x = entries_[e];
  x.address_high = flow.address_high;
  x.address_low = flow.address_low;
  x.payload = flow.payload;
  x.port = flow.port;
  x.received = 1;
  // Read only after the eviction, which may have changed this same bucket's head.
  x.chain = buckets_[b];
  buckets_[b] = e;
  push_newest(e);
  return 1;
}

}  // namespace echovane::server
