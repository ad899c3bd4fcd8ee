#pragma once
// The statistics task of either mode: one snapshot per interval to the pipeline's sinks, the
// collector's copy of the final records forwarded when the reporter offers it, and the end
// when the reporter closes the final-record channel.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "report/channel.h"
#include "report/pipeline.h"

namespace echovane::report {

// Runs on the main context. The first snapshot is taken one `period` after the start.
asio::awaitable<void> run_statistics(std::shared_ptr<Pipeline> pipeline, std::chrono::steady_clock::duration period,
                                     std::shared_ptr<detail::FinalRecordState> channel);

}  // namespace echovane::report
