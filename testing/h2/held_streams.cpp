#include "held_streams.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "raw_h2.hpp"

namespace velmarin::testing {

namespace {
// How often a holder looks at what the server ended: often enough to refill at once, seldom
// enough that a hundred holders leave the processors to the server.
constexpr std::chrono::milliseconds kRound{5};
}  // namespace

HeldStreams::HeldStreams(Options options) : options_(std::move(options)) {
    for (const auto& source : options_.sources) {
        threads_.emplace_back([this, source] { run(source); });
    }
}

HeldStreams::~HeldStreams() {
    stop_ = true;
    for (auto& thread : threads_) {
        thread.join();
    }
}

void HeldStreams::run(const std::string& source) {
    std::unique_ptr<RawH2> connection;
    std::uint32_t next_stream = 1;
    std::uint64_t opened_here = 0;
    std::uint64_t answered_here = 0;
    while (!stop_) {
        if (!connection || connection->closed()) {
            closed_ += connection ? 1 : 0;
            try {
                connection = std::make_unique<RawH2>(
                    options_.port, RawH2::Options{.tls = true,
                                                  .source = source,
                                                  .connect_limit = std::chrono::milliseconds(2000),
                                                  .send_limit = std::chrono::milliseconds(2000)});
            } catch (const std::runtime_error&) {
                connection.reset();
                std::this_thread::sleep_for(kRound);
                continue;
            }
            next_stream = 1;
            opened_here = 0;
            answered_here = 0;
        }
        std::string batch;
        while (opened_here - connection->ended() < std::uint64_t(options_.per_source)) {
            batch += RawH2::headers(next_stream, options_.path, true);
            if (!options_.first_message.empty()) {
                batch += RawH2::message(next_stream, options_.first_message, false, false);
            }
            next_stream += 2;
            refilled_ += opened_here >= std::uint64_t(options_.per_source) ? 1 : 0;
            ++opened_here;
            ++opened_;
        }
        const bool alive = (batch.empty() || connection->send(batch)) && connection->drain();
        answered_ += connection->data_frames() - answered_here;
        answered_here = connection->data_frames();
        if (!alive) {
            continue;
        }
        std::this_thread::sleep_for(kRound);
    }
}

}  // namespace velmarin::testing
