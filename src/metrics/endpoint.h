#pragma once
// The metrics endpoint: an HTTP server on a thread of its own that answers GET /metrics with
// the last published snapshot. Publishing swaps in a finished, immutable text, so a scrape
// always sees one whole snapshot, and neither side waits for the other: the statistics path
// never waits for a scrape, and a slow scraper delays nothing but itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "metrics/address.h"
#include "metrics/exposition.h"

namespace echovane::metrics {

class Endpoint {
 public:
  // Connections open at once. A scraper needs one per scrape, so a handful of Prometheus
  // servers never come near this; a connection beyond it closes the oldest one that is waiting
  // for its client (for its request, or for it to close after the answer), or, when every one
  // is being answered, is closed itself.
  static constexpr std::size_t kMaxConnections = 32;
  // A client that has not sent its whole request head this long after connecting, or has not
  // closed this long after its answer, is disconnected.
  static constexpr std::chrono::seconds kIdleTimeout{2};
  // A request head (request line and header fields) larger than this is answered with 431.
  static constexpr std::size_t kMaxHeadBytes = 8192;

  // Binds and listens at once, so that a port that cannot be had is reported before anything
  // is measured; then serves until the endpoint is destroyed. Until the first publish a scrape
  // gets an empty exposition. The error is the reason, e.g. "Address already in use (os error 98)".
  static Result<std::unique_ptr<Endpoint>, std::string> start(const ListenAddress& address);

  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Replaces what later scrapes get; a scrape being answered keeps the text it started with.
  void publish(const Snapshot& snapshot);

  // The port actually bound (the chosen one when the address asked for port 0).
  std::uint16_t port() const noexcept;

  struct State;

 private:
  explicit Endpoint(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace echovane::metrics
