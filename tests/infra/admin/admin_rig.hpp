/*
 * Wires a practice server for the admin tests out of real use cases and fakes, and adds a socket
 * pair and reply readers for driving it. The fakes sit behind shared pointers that go both into
 * the use cases and into the state built for the admin surface, so a test can change a fake and
 * watch the effect in a reply. Default member initialisers do the wiring in declaration order,
 * which means a fake has to be declared above the use case that takes it.
 */
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>

#include "app/usecase/administer.hpp"
#include "infra/admin/http.hpp"
#include "infra/admin/surface.hpp"
#include "tests/app/fakes/admin_password_fake.hpp"
#include "tests/app/fakes/audit_fake.hpp"
#include "tests/app/fakes/card_inventory_fake.hpp"
#include "tests/app/fakes/client_updates_fake.hpp"
#include "tests/app/fakes/clock_fake.hpp"
#include "tests/app/fakes/deployment_fake.hpp"
#include "tests/app/fakes/disk_space_fake.hpp"
#include "tests/app/fakes/fault_counter_fake.hpp"
#include "tests/app/fakes/held_provisioner_fake.hpp"
#include "tests/app/fakes/identity_fake.hpp"
#include "tests/app/fakes/model_catalogue_fake.hpp"
#include "tests/app/fakes/model_installs_fake.hpp"
#include "tests/app/fakes/model_policy_fake.hpp"
#include "tests/app/fakes/model_provisioner_fake.hpp"
#include "tests/app/fakes/model_store_fake.hpp"
#include "tests/app/fakes/offered_models_fake.hpp"
#include "tests/app/fakes/published_release_fake.hpp"
#include "tests/app/fakes/relay_fake.hpp"

namespace velmarin::infra::admin::testing {

// The fake deployment is built with this code and enrol_workstation presents the same one, so an
// enrolment through the rig matches without the test naming a code.
inline constexpr const char* kEnrolmentCode = "ABCD-EFGH-JKLM";
inline constexpr const char* kDeployment = "4f1c2d7e-0000-4000-8000-000000000001";

// A practice server's administration over the fakes of the application layer. The model
// installs are real, over a provisioner that holds each install until the test lets it go.
struct AdminRig {
    std::shared_ptr<app::testing::FakeClock> clock = std::make_shared<app::testing::FakeClock>();
    std::shared_ptr<app::testing::FakeDeviceRegistry> devices =
        std::make_shared<app::testing::FakeDeviceRegistry>();
    std::shared_ptr<app::testing::FakeDeployment> deployment =
        std::make_shared<app::testing::FakeDeployment>(kDeployment, kEnrolmentCode);
    std::shared_ptr<app::testing::FakeAdminPassword> password =
        std::make_shared<app::testing::FakeAdminPassword>();
    std::shared_ptr<app::testing::RecordingAuditLog> audit =
        std::make_shared<app::testing::RecordingAuditLog>();
    // The token authority is created in place and has no member of its own, so a test cannot reach
    // it through the rig, unlike the other five arguments.
    std::shared_ptr<app::Enrol> enrol =
        std::make_shared<app::Enrol>(devices, std::make_shared<app::testing::FakeTokenAuthority>(),
                                     deployment, password, audit, clock);
    std::shared_ptr<app::testing::FakeClientReleases> clients =
        std::make_shared<app::testing::FakeClientReleases>();
    std::shared_ptr<app::testing::FakeUpdatePolicy> updates =
        std::make_shared<app::testing::FakeUpdatePolicy>();
    std::shared_ptr<app::testing::FakeModelCatalogue> catalogue =
        std::make_shared<app::testing::FakeModelCatalogue>();
    std::shared_ptr<app::testing::FakeModelStore> model_files =
        std::make_shared<app::testing::FakeModelStore>();
    std::shared_ptr<app::testing::HeldProvisioner> provisioner =
        std::make_shared<app::testing::HeldProvisioner>();
    std::shared_ptr<app::testing::FakeModelPolicy> policy =
        std::make_shared<app::testing::FakeModelPolicy>();
    std::shared_ptr<app::ManageModels> manage =
        std::make_shared<app::ManageModels>(catalogue, model_files, provisioner);
    // Shares one ManageModels with the curation below, so both work over the same catalogue, model
    // files and held provisioner.
    std::shared_ptr<Installs> installs = std::make_shared<Installs>(manage);
    std::shared_ptr<app::CurateModels> models =
        std::make_shared<app::CurateModels>(manage, policy, installs, true);
    std::shared_ptr<app::testing::FakeRelayStore> relay_store =
        std::make_shared<app::testing::FakeRelayStore>(clock);
    std::shared_ptr<app::RelayUseCase> relay = std::make_shared<app::RelayUseCase>(
        relay_store, std::make_shared<app::testing::FakeRelayBlobs>(), clock);
    // None until a test gives the server cards.
    std::shared_ptr<app::ArrangeCards> cards;
    // The health report gets the same deployment and clock as the rest of the rig, so moving the
    // clock moves its times too. Its other fakes live only in this expression. Setting cards later
    // does not rebuild this object, whose last argument stays null; the cards travel through
    // state() instead.
    std::shared_ptr<app::Administer> administer = std::make_shared<app::Administer>(
        enrol, audit, deployment,
        std::make_shared<app::ReportHealth>(
            "1.7.1", "/srv/velmarin", std::make_shared<app::testing::FakeDiskSpace>(), clock,
            std::make_shared<app::testing::FakeFaultCounter>(),
            std::make_shared<app::testing::FakePublishedRelease>(),
            std::make_shared<app::testing::FakeCardInventory>(), deployment,
            std::make_shared<app::testing::FakeOfferedModels>()),
        clients, updates, models, nullptr);

    // A workstation enrols, which ends the first run for good.
    void enrol_workstation(const std::string& hwid) {
        // The password exists only for the length of the enrolment. It is taken away before the
        // result is checked, so a refused enrolment leaves none behind either. A password the test
        // had set earlier is gone afterwards and must be set again.
        password->reset("a password for enrolling");
        auto done = enrol->enrol(app::EnrolmentRequest{.enrolment_code = kEnrolmentCode,
                                                       .hwid = hwid,
                                                       .device_name = "PC " + hwid,
                                                       .user_hint = "",
                                                       .client_version = std::nullopt,
                                                       .now = clock->now()});
        password->reset(std::nullopt);
        if (!done) {
            throw std::runtime_error("the fake enrolment failed");
        }
    }

    // Passes on the rig's own pointers, so changes made to the fakes afterwards still show in the
    // state. The cards pointer is read at the moment of the call: a test that wants cards assigns
    // them first, otherwise null goes in.
    AdministrationState state(const std::string& data_dir,
                              std::shared_ptr<const SetupCode> setup_code) const {
        return AdministrationState{.data_dir = data_dir,
                                   .administer = administer,
                                   .password = password,
                                   .setup_code = std::move(setup_code),
                                   .enrol = enrol,
                                   .clients = clients,
                                   .updates = updates,
                                   .models = models,
                                   .installs = installs,
                                   .cards = cards,
                                   .relay_store = relay_store,
                                   .relay = relay};
    }
};

// Both ends of a connected stream socket pair, closed with the test.
struct SocketPair {
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    // A descriptor still at -1 was never opened and is skipped. Each object closes what it holds,
    // so tests pass a pair on by reference.
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    int server() const { return fds[0]; }
    int client() const { return fds[1]; }
    // One send may take only part of the bytes, so the loop drops what was taken and goes on with
    // the rest. The call can block once the socket buffer is full, which is why large texts are
    // sent from a thread of their own.
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would end the whole test process.
            auto n = ::send(client(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(std::size_t(n));
        }
    }
    // Shuts one direction only: the server end reads what is queued and then the end of the
    // stream, while the client can still receive a reply.
    void close_client_sending() const { ::shutdown(client(), SHUT_WR); }

    int fds[2] = {-1, -1};
};

// A reply's body, which must be bytes rather than a file.
inline std::string body_of(const AdminResponse& reply) {
    // Any other kind of body makes std::get throw std::bad_variant_access, which fails the test.
    return std::get<Bytes>(reply.body);
}

// The value of the reply's header `name`, or "<absent>".
inline std::string header_of(const AdminResponse& reply, const std::string& name) {
    // Names are compared exactly, case included, and the first match wins when a header is
    // repeated.
    for (const auto& [n, v] : reply.headers) {
        if (n == name) {
            return v;
        }
    }
    return "<absent>";
}

}  // namespace velmarin::infra::admin::testing
