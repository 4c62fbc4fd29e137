#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "app/port/clock.hpp"
#include "app/port/identity.hpp"
#include "app/port/relay.hpp"
#include "app/sync/named_lock.hpp"
#include "app/usecase/relay.hpp"
#include "services/relay.hpp"
#include "services/relay_hub.hpp"

namespace velmarin::services {

struct RelayServicePorts {
    std::shared_ptr<RelayHub> hub;
    std::shared_ptr<app::RelayStore> store;
    std::shared_ptr<app::RelayAudioBlobs> blobs;
    std::shared_ptr<app::DeviceRegistry> devices;
    std::shared_ptr<app::RelayUseCase> relay;
    std::shared_ptr<const app::Clock> clock = std::make_shared<app::SystemClock>();
    // How long an upload may go without a message, or a fetch without its reader taking one,
    // before it is given up; on top of it, the time a message takes at the slowest link.
    std::chrono::seconds idle{60};
    // Bytes per second.
    std::uint64_t slowest_link = app::RelayRoom::kSlowestLink;
};

// velmarin.v1.Relay on a practice server: the enrolled workstations hand sealed reports, takes
// and pairing messages to each other through it. It routes what it carries and opens none of it.
// Only an enrolled workstation may call, and only towards a workstation it is paired with.
class RelayService final : public Relay {
  public:
    static constexpr std::size_t kChunkBytes = 262'144;
    // What a drain of queued envelopes reads at once: a page carries at least one envelope,
    // whatever its size, and otherwise no more than 1 MiB (what each keeps, its report id and
    // kind with its sealed bytes), so that the database is held for about
    // one large envelope's read at a time and everyone else's calls on it (a sign-in among them)
    // wait behind that, not behind eight. A drain holds one page, and besides it only the envelope
    // it is handing over, however long the queue; a workstation has one drain at a time.
    static constexpr app::EnvelopePage kDrainPage{.envelopes = 64, .bytes = 1'048'576};
    // What AudioHeld reads at once: 256 takes, whose keys are 192 KiB at most (three of 256
    // bytes each; takes kept before that cap only by their count).
    static constexpr std::size_t kListedTakes = 256;

    explicit RelayService(RelayServicePorts ports);

    grpc::Status attach(Call&, const v1::AttachRequest&,
                        grpc::ServerWriterInterface<v1::InboundEvent>&) override;
    grpc::Status complete_delivery(Call&, const v1::CompleteDeliveryRequest&,
                                   v1::CompleteDeliveryResponse&) override;
    grpc::Status complete_recall(Call&, const v1::CompleteRecallRequest&,
                                 v1::CompleteRecallResponse&) override;
    grpc::Status deliver(Call&, const v1::RelayDeliverRequest&, v1::DeliverResponse&) override;
    grpc::Status request_recall(Call&, const v1::RelayRecallRequest&,
                                v1::RequestRecallResponse&) override;
    grpc::Status unpair(Call&, const v1::RelayUnpairRequest&, v1::UnpairResponse&) override;
    grpc::Status ping(Call&, const v1::RelayPingRequest&, v1::PingResponse&) override;
    grpc::Status put_audio(Call&, grpc::ServerReaderInterface<v1::PutAudioRequest>&,
                           v1::PutAudioResponse&) override;
    grpc::Status get_audio(Call&, const v1::GetAudioRequest&,
                           grpc::ServerWriterInterface<v1::SealedChunk>&) override;
    grpc::Status audio_held(Call&, const v1::AudioHeldRequest&,
                            grpc::ServerWriterInterface<v1::HeldTake>&) override;
    grpc::Status directory(Call&, const v1::DirectoryRequest&,
                           grpc::ServerWriterInterface<v1::DirectoryEvent>&) override;
    grpc::Status offer(
        Call&, grpc::ServerReaderWriterInterface<v1::OfferEvent, v1::OfferRequest>&) override;
    grpc::Status join(Call&,
                      grpc::ServerReaderWriterInterface<v1::PairEvent, v1::JoinRequest>&) override;

    // The most the drains' pages have held at once since the service began (envelope_cost).
    std::uint64_t drain_peak() const { return drain_peak_.load(); }

  private:
    // Counts the envelopes queued for a workstation while its drain runs.
    struct DrainWake {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::uint64_t queued = 0;
        // The drain has returned: the one of a newer attach may begin.
        bool ended = false;
    };
    struct Drain {
        std::stop_source stop;
        std::shared_ptr<DrainWake> wake;
    };

    // Hands what is queued for `caller` over through its attach `through`, and no other.
    void drain_queued(const domain::DeviceId& caller, std::stop_token stop, std::uint64_t through,
                      DrainWake& wake);
    void wake_drain(const domain::DeviceId& device);

    RelayServicePorts ports_;
    // The drain of each attached workstation, to end when a newer attach replaces it.
    app::Guarded<std::map<domain::DeviceId, Drain>> drains_;
    std::atomic<std::uint64_t> drain_held_{0};
    std::atomic<std::uint64_t> drain_peak_{0};
};

}  // namespace velmarin::services
