/*
 * Checks how the server lists, downloads, verifies, deletes and bundles models, by running it as a
 * process and calling it over gRPC. The catalogue is a JSON file the fixture writes, and its
 * models come from a loopback origin that records requests, so a test can tell a fresh transfer
 * from a shared, resumed or avoided one. A sidecar is called with a fixed bearer token. The
 * practice fixture reuses the catalogue and the origin, but settles the database first, starts the
 * server on it, enrols a workstation and calls with the token that workstation is given.
 */
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "origin.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmarin::testing::GeneratedFile;
using velmarin::testing::Origin;

// Given to the sidecar through its environment and sent back in the metadata of the calls; the two
// must agree.
constexpr const char* kToken = "e2e-catalog-token";
// prepare opens the store with this key and start_practice hands it to the server, which has to
// open the same database.
const std::string kDatabaseKey(64, 'd');

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One catalogue entry and the content the origin serves for it. The id and the file name go into
// the JSON unescaped, so they must hold no quotes or backslashes.
struct Published {
    std::string id;
    std::string file_name;
    // Written to the catalogue as a bare number; the entries with 1 are the ones listed as
    // MODEL_KIND_INSTRUCT.
    int kind;
    GeneratedFile file;
    // Makes the catalogue state a digest other than the content's, so that the download arrives
    // but fails its check.
    bool wrong_digest = false;
};

// A sidecar whose catalogue is the test's own, served by a loopback origin.
class Catalog : public ::testing::Test {
  protected:
    // Members are built before this body runs, so the directory, the origin and the models are
    // there to use. The stream closes when the constructor ends, which puts the whole catalogue on
    // disk before a test starts a server.
    Catalog() {
        for (const auto& model : models_) {
            origin_.serve("/models/" + model.file_name, {.generated = model.file});
        }
        std::ofstream out(catalogue());
        out << "[";
        for (std::size_t i = 0; i < models_.size(); ++i) {
            const auto& m = models_[i];
            out << (i > 0 ? "," : "") << R"({"id": ")" << m.id << R"(", "file_name": ")"
                << m.file_name << R"(", "urls": [")" << origin_.url("/models/" + m.file_name)
                << R"("], "sha256": ")" << (m.wrong_digest ? std::string(64, '0') : m.file.sha256())
                << R"(", "size_bytes": )" << m.file.size() << R"(, "kind": )" << m.kind << "}";
        }
        out << "]";
    }
    // Waits for the server to exit while its directory and the origin still exist, as members are
    // destroyed after this body. A test that runs only an export leaves server_ empty.
    ~Catalog() override {
        if (server_) {
            server_->signal(SIGTERM);
            server_->wait_exit(30s);
        }
    }

    std::filesystem::path catalogue() const { return dir_.path() / "catalogue.json"; }
    std::filesystem::path models() const { return dir_.path() / "models"; }
    std::filesystem::path bundle() const { return dir_.path() / "bundle"; }
    std::string log() const { return read_file(dir_.path() / "stderr.txt"); }
    std::map<std::string, std::string> env() const {
        return {{"VELMARIN_SIDECAR_TOKEN", kToken},
                {"VELMARIN_TEST_CATALOGUE", catalogue().string()},
                {"NO_COLOR", "1"}};
    }

    // The port is known only from the readiness line, so the stub is made after that line has been
    // read and parsed.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--sidecar", "--data-dir",
                                           (dir_.path() / "data").string(), "--model-dir",
                                           models().string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_.emplace(arguments, env(), dir_.path() / "stderr.txt");
        const auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << log();
        const auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        stub_ = v1::Catalog::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                                         grpc::InsecureChannelCredentials()));
    }

    // A ClientContext serves one call only, so the tests make a new one for each call and pass it
    // through here.
    static void authorise(grpc::ClientContext& context) {
        context.AddMetadata("authorization", std::string("Bearer ") + kToken);
    }

    struct Ensured {
        std::vector<v1::ModelProgress> messages;
        grpc::Status status;
    };
    // Blocks until the stream ends: Read returns false on success and failure alike, and only
    // Finish tells which it was. The 120 s deadline keeps a stuck transfer from hanging the test.
    // It uses no fixture state but the stub, so two threads may run it at once.
    Ensured ensure(const std::string& id) {
        grpc::ClientContext context;
        authorise(context);
        context.set_deadline(std::chrono::system_clock::now() + 120s);
        v1::EnsureModelRequest request;
        request.set_model_id(id);
        auto reader = stub_->EnsureModel(&context, request);
        Ensured out;
        v1::ModelProgress message;
        while (reader->Read(&message)) {
            out.messages.push_back(message);
        }
        out.status = reader->Finish();
        return out;
    }

    TempDir dir_;
    Origin origin_;
    // Tests refer to these by position, models_[0] as speech-a, models_[1] as instruct-a and
    // models_[4] as large, so a new entry belongs at the end. The order is also the catalogue's,
    // which the listing test expects back.
    std::vector<Published> models_{
        {.id = "speech-a",
         .file_name = "speech-a.bin",
         .kind = 0,
         .file = GeneratedFile(300'000, 1)},
        {.id = "instruct-a",
         .file_name = "instruct-a.gguf",
         .kind = 1,
         .file = GeneratedFile(1000, 2)},
        {.id = "instruct-b",
         .file_name = "instruct-b.gguf",
         .kind = 1,
         .file = GeneratedFile(2000, 3)},
        {.id = "broken",
         .file_name = "broken.bin",
         .kind = 0,
         .file = GeneratedFile(5000, 4),
         .wrong_digest = true},
        {.id = "large", .file_name = "large.bin", .kind = 0, .file = GeneratedFile(3'000'000, 5)},
    };
    std::optional<ServerProcess> server_;
    std::unique_ptr<v1::Catalog::Stub> stub_;
};

TEST_F(Catalog, ASidecarSaysWhatItIsAndListsInstructModelsInOrder) {
    std::filesystem::create_directories(models());
    // A file the catalogue does not know, placed before the start; it is listed under its name
    // without the extension.
    std::ofstream(models() / "hand-placed.gguf") << "gguf";
    start();
    grpc::ClientContext context;
    authorise(context);
    v1::ServerInfo info;
    ASSERT_TRUE(stub_->GetServerInfo(&context, {}, &info).ok());
    EXPECT_EQ(info.mode(), v1::MODE_SIDECAR);
    EXPECT_EQ(info.deployment_id(), "");
    EXPECT_EQ(info.authority_expires_unix(), 0);
    EXPECT_EQ(info.version(), "1.7.1");
    EXPECT_THAT(info.capabilities(), ::testing::Contains(v1::CAPABILITY_MODEL_MANAGEMENT));
    ASSERT_GE(info.devices_size(), 1);

    grpc::ClientContext listing;
    authorise(listing);
    v1::ListModelsRequest request;
    request.set_kind(v1::MODEL_KIND_INSTRUCT);
    v1::ListModelsResponse response;
    ASSERT_TRUE(stub_->ListModels(&listing, request, &response).ok());
    std::vector<std::string> ids;
    for (const auto& model : response.models()) {
        ids.push_back(model.id());
        EXPECT_EQ(model.kind(), v1::MODEL_KIND_INSTRUCT);
    }
    // Catalogue entries come first, in the catalogue's order, then the hand-placed file.
    EXPECT_THAT(ids, ElementsAre("instruct-a", "instruct-b", "hand-placed"));
    EXPECT_FALSE(response.models(0).installed());
    EXPECT_TRUE(response.models(0).manageable());
    EXPECT_TRUE(response.models(2).installed());
    EXPECT_FALSE(response.models(2).removable());
}

TEST_F(Catalog, WithoutDownloadsThereIsNoModelManagement) {
    start({"--no-model-download"});
    grpc::ClientContext context;
    authorise(context);
    v1::ServerInfo info;
    ASSERT_TRUE(stub_->GetServerInfo(&context, {}, &info).ok());
    EXPECT_THAT(info.capabilities(),
                ::testing::Not(::testing::Contains(v1::CAPABILITY_MODEL_MANAGEMENT)));
    // The capability and the refusal have to agree: where MODEL_MANAGEMENT is absent, asking for a
    // download anyway gives FAILED_PRECONDITION.
    const auto refused = ensure("speech-a");
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.status.error_message(), "this server does not download models");
}

TEST_F(Catalog, EnsureVerifyAndDeleteAModel) {
    start();
    const auto first = ensure("speech-a");
    ASSERT_TRUE(first.status.ok()) << first.status.error_message();
    // At least one progress message and the closing one. The closing message carries no byte
    // counts, so its zeros say nothing about how much was transferred.
    ASSERT_GE(first.messages.size(), 2U);
    EXPECT_EQ(first.messages.front().stage(), v1::ModelProgress::STAGE_DOWNLOADING);
    const auto& last = first.messages.back();
    EXPECT_EQ(last.stage(), v1::ModelProgress::STAGE_DONE);
    EXPECT_EQ(last.downloaded_bytes(), 0U);
    EXPECT_EQ(last.total_bytes(), 0U);
    EXPECT_EQ(std::ranges::count_if(first.messages,
                                    [](const v1::ModelProgress& m) {
                                        return m.stage() == v1::ModelProgress::STAGE_DONE;
                                    }),
              1);
    EXPECT_EQ(read_bytes(models() / "speech-a.bin"), models_[0].file.all());
    EXPECT_FALSE(std::filesystem::exists(models() / "speech-a.bin.part"));

    const auto again = ensure("speech-a");
    ASSERT_TRUE(again.status.ok());
    ASSERT_EQ(again.messages.size(), 1U);
    EXPECT_EQ(again.messages[0].stage(), v1::ModelProgress::STAGE_DONE);
    // Still the one request of the first ensure: an installed model is answered with DONE alone,
    // without asking the origin.
    EXPECT_EQ(origin_.requests("/models/speech-a.bin").size(), 1U);

    const auto unknown = ensure("nope");
    EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(unknown.status.error_message(), "no model nope in this server's catalogue");

    const auto broken = ensure("broken");
    EXPECT_EQ(broken.status.error_code(), grpc::StatusCode::DATA_LOSS);
    EXPECT_EQ(broken.status.error_message(), "broken does not match its checksum");
    // Unlike a cancelled transfer's bytes, those that fail the checksum are dropped, so a later
    // ensure has nothing wrong to resume from.
    EXPECT_FALSE(std::filesystem::exists(models() / "broken.bin.part"));

    // The verify has to come before the delete, which removes the file from the model directory
    // and reports its full size, 300,000 bytes, as reclaimed.
    grpc::ClientContext verifying;
    authorise(verifying);
    v1::VerifyModelRequest verify;
    verify.set_model_id("speech-a");
    v1::VerifyModelResponse intact;
    ASSERT_TRUE(stub_->VerifyModel(&verifying, verify, &intact).ok());
    EXPECT_TRUE(intact.intact());

    grpc::ClientContext deleting;
    authorise(deleting);
    v1::DeleteModelRequest remove;
    remove.set_model_id("speech-a");
    v1::DeleteModelResponse reclaimed;
    ASSERT_TRUE(stub_->DeleteModel(&deleting, remove, &reclaimed).ok());
    EXPECT_EQ(reclaimed.reclaimed_bytes(), models_[0].file.size());
    EXPECT_FALSE(std::filesystem::exists(models() / "speech-a.bin"));
}

TEST_F(Catalog, ACancelledEnsureIsResumedAndTwoAtOnceShareOneTransfer) {
    // At 500,000 bytes a second the 3,000,000 bytes take about 6 s, which leaves time to cancel
    // midway. The constructor has already served this path without a rate, so it is served again
    // here before the server starts.
    origin_.serve("/models/large.bin", {.generated = models_[4].file, .bytes_per_second = 500'000});
    start();
    {
        grpc::ClientContext context;
        authorise(context);
        v1::EnsureModelRequest request;
        request.set_model_id("large");
        auto reader = stub_->EnsureModel(&context, request);
        v1::ModelProgress message;
        ASSERT_TRUE(reader->Read(&message));
        ASSERT_TRUE(velmarin::testing::wait_until([&] {
            std::error_code error;
            return std::filesystem::file_size(models() / "large.bin.part", error) >= 100'000;
        })) << "the transfer never got going";
        context.TryCancel();
        // Messages already on their way are read off until Read returns false; Finish then gives
        // the CANCELLED status.
        while (reader->Read(&message)) {
        }
        EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    // The client's cancel returns at once, while the server notices it a little later: until the
    // server has dropped the origin's connection, a new ensure would join the old transfer.
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return origin_.answers_ended() >= 1; }))
        << "the cancelled transfer still runs";
    ASSERT_EQ(origin_.requests("/models/large.bin").size(), 1U);
    std::error_code error;
    const auto kept = std::filesystem::file_size(models() / "large.bin.part", error);
    EXPECT_FALSE(error) << "the cancelled transfer's bytes stay: " << error.message();
    EXPECT_GT(kept, 0U);

    // Faster for the rest, since even the whole file would now take only 1.5 s, but still slow
    // enough for the two calls below to overlap.
    origin_.serve("/models/large.bin",
                  {.generated = models_[4].file, .bytes_per_second = 2'000'000});
    // launch::async gives each call a thread of its own; a deferred one would run only at its
    // get(), after the other had ended, and no transfer would be shared.
    auto one = std::async(std::launch::async, [&] { return ensure("large"); });
    auto two = std::async(std::launch::async, [&] { return ensure("large"); });
    EXPECT_TRUE(one.get().status.ok());
    EXPECT_TRUE(two.get().status.ok());
    const auto requests = origin_.requests("/models/large.bin");
    ASSERT_EQ(requests.size(), 2U) << "the cancelled one, then one for both callers";
    ASSERT_TRUE(requests[1].range);
    EXPECT_THAT(*requests[1].range, ::testing::StartsWith("bytes="));
    // A range from 0 would be a download started over. Another start shows that the kept bytes
    // were used, and the comparison below shows that the two parts join without a gap or an
    // overlap.
    EXPECT_NE(*requests[1].range, "bytes=0-");
    EXPECT_EQ(read_bytes(models() / "large.bin"), models_[4].file.all());
}

TEST_F(Catalog, ExportABundleAndInstallFromItAlone) {
    {
        ServerProcess exporting(
            {"--export-bundle", bundle().string(), "--models", "instruct-a,speech-a", "--data-dir",
             (dir_.path() / "data").string()},
            env(), dir_.path() / "stderr.txt");
        EXPECT_EQ(exporting.wait_exit(120s), 0) << log();
        EXPECT_EQ(exporting.read_rest(1s), "");
    }
    EXPECT_EQ(read_bytes(bundle() / "speech-a.bin"), models_[0].file.all());
    EXPECT_EQ(read_bytes(bundle() / "instruct-a.gguf"), models_[1].file.all());
    const auto manifest = read_bytes(bundle() / "velmarin-bundle.json");
    EXPECT_THAT(manifest, HasSubstr("\n  \"built_by\": \"velmarin-server 1.7.1\",\n"));
    // The catalogue gives no display name, so the manifest shows the id in its place.
    EXPECT_THAT(manifest, HasSubstr("\"id\": \"instruct-a\",\n      \"display_name\": "
                                    "\"instruct-a\",\n      \"file_name\": \"instruct-a.gguf\","));
    // The catalogue has speech-a first and the command names instruct-a first; the manifest
    // follows the command.
    EXPECT_LT(manifest.find("instruct-a"), manifest.find("speech-a")) << "in the order asked";
    EXPECT_TRUE(manifest.ends_with("]\n}\n"));
    EXPECT_THAT(log(), HasSubstr("bundle built. Copy the whole directory"));

    // The requests so far are the export's own downloads. The count is compared again at the end,
    // so it must be taken before the server starts.
    const auto served = origin_.requests().size();
    // --no-model-download alone makes an ensure fail with FAILED_PRECONDITION. Together with a
    // bundle, an ensure installs from the bundle, and a catalogue model the bundle lacks is
    // UNAVAILABLE.
    start({"--model-bundle", bundle().string(), "--no-model-download"});
    EXPECT_THAT(log(), HasSubstr("installing models from a bundle dir=" + bundle().string()));
    const auto installed = ensure("speech-a");
    EXPECT_TRUE(installed.status.ok()) << installed.status.error_message();
    EXPECT_EQ(read_bytes(models() / "speech-a.bin"), models_[0].file.all());
    const auto missing = ensure("instruct-b");
    EXPECT_EQ(missing.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(missing.status.error_message(),
              "the download failed: instruct-b.gguf is not in the bundle at " + bundle().string());
    EXPECT_EQ(origin_.requests().size(), served) << "a bundle server never asks the origin";
}

TEST_F(Catalog, ExportWithoutModelsListsTheCatalogueAndMakesNothing) {
    ServerProcess exporting(
        {"--export-bundle", bundle().string(), "--data-dir", (dir_.path() / "data").string()},
        env(), dir_.path() / "stderr.txt");
    EXPECT_EQ(exporting.wait_exit(60s), 1);
    const auto listing = exporting.read_rest(1s);
    EXPECT_THAT(listing, ::testing::StartsWith("--models is required. This server knows:\n\n"));
    // 300,000 bytes are 0.0003 GB, shown as 0.0 with one decimal. The id appears again at the end
    // because the catalogue names no other title.
    EXPECT_THAT(listing, HasSubstr("\n  speech-a                          0.0 GB  speech-a\n"));
    EXPECT_THAT(log(), HasSubstr("nothing to put in the bundle"));
    EXPECT_FALSE(std::filesystem::exists(bundle()));
}

// A practice server over the same catalogue, asked by an enrolled workstation: what is installed
// and offered is listed, and nothing is changed through this service.
class PracticeCatalog : public Catalog {
  protected:
    std::filesystem::path data() const { return dir_.path() / "data"; }

    // The claim, the withheld models and the deployment are settled before the server starts, so
    // the server loads the deployment the test knows.
    void prepare(const std::string& withheld) {
        auto store = infra::open_store(data(), kDatabaseKey);
        ASSERT_TRUE(store) << to_string(store.error());
        infra::AdminPasswordStore password(*store, std::make_shared<app::SystemClock>());
        ASSERT_TRUE(password.set("a long enough password"));
        ASSERT_TRUE((*store)->write_setting("withheld_models", withheld));
        auto deployment =
            infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
        ASSERT_TRUE(deployment);
        // Kept for enrol, which needs its enrolment code, and for the test, which compares its id
        // and expiry with what the server reports.
        deployment_ = *deployment;
    }

    // Call it after prepare. Port 0 leaves the choice to the system, and the readiness line tells
    // the result. Without TLS the server takes the insecure channel made below, which both stubs
    // share. The process goes into the base fixture's server_, so the base destructor stops it
    // too.
    void start_practice() {
        server_.emplace(
            std::vector<std::string>{"--data-dir", data().string(), "--model-dir",
                                     models().string(), "--insecure-no-tls", "--admin", "",
                                     "--bind", "127.0.0.1:0"},
            std::map<std::string, std::string>{{"VELMARIN_DB_KEY", kDatabaseKey},
                                               {"VELMARIN_TEST_CATALOGUE", catalogue().string()},
                                               {"NO_COLOR", "1"}},
            dir_.path() / "stderr.txt");
        const auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << log();
        const auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                           grpc::InsecureChannelCredentials());
        stub_ = v1::Catalog::NewStub(channel);
        session_ = v1::Session::NewStub(channel);
    }

    // Enrols a workstation with the code and signs it in.
    void enrol() {
        // Enroll trades the code for a device id and secret, and Authenticate trades those for the
        // access token. Neither call carries a token, and each has a context of its own.
        grpc::ClientContext enrolling;
        v1::EnrollRequest enroll;
        enroll.set_enrolment_code(deployment_->enrolment_code());
        enroll.set_hwid("hw-reception");
        enroll.set_device_name("Reception");
        v1::EnrollResponse enrolled;
        auto status = session_->Enroll(&enrolling, enroll, &enrolled);
        ASSERT_TRUE(status.ok()) << status.error_message();
        grpc::ClientContext signing_in;
        v1::AuthenticateRequest authenticate;
        authenticate.set_device_id(enrolled.device_id());
        authenticate.set_device_secret(enrolled.device_secret());
        v1::AuthenticateResponse signed_in;
        status = session_->Authenticate(&signing_in, authenticate, &signed_in);
        ASSERT_TRUE(status.ok()) << status.error_message();
        token_ = signed_in.access_token();
    }

    // Returns a pointer because a ClientContext can be neither copied nor moved. Call it after
    // enrol, as token_ is empty until then.
    std::unique_ptr<grpc::ClientContext> as_workstation() const {
        auto context = std::make_unique<grpc::ClientContext>();
        context->AddMetadata("authorization", "Bearer " + token_);
        context->set_deadline(std::chrono::system_clock::now() + 60s);
        return context;
    }

    std::shared_ptr<infra::Deployment> deployment_;
    std::unique_ptr<v1::Session::Stub> session_;
    std::string token_;
};

TEST_F(PracticeCatalog, AWorkstationSeesTheDeploymentAndOnlyOfferedModelsAndChangesNothing) {
    std::filesystem::create_directories(models());
    std::ofstream(models() / "speech-a.bin", std::ios::binary) << models_[0].file.all();
    std::ofstream(models() / "instruct-a.gguf", std::ios::binary) << models_[1].file.all();
    std::ofstream(models() / "hand-placed.gguf") << "gguf";
    std::ofstream(models() / "kept-back.gguf") << "gguf";
    // Commas separate the ids, and spaces around one do not count: instruct-a must be withheld
    // despite them. kept-back shows that a file outside the catalogue can be withheld by its id as
    // well.
    prepare(" instruct-a ,kept-back");
    start_practice();
    enrol();
    // A failed ASSERT inside enrol returns from enrol alone; the empty token is what stops the
    // test here.
    ASSERT_FALSE(token_.empty());

    {
        auto context = as_workstation();
        v1::ServerInfo info;
        const auto status = stub_->GetServerInfo(context.get(), {}, &info);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(info.mode(), v1::MODE_ON_PREM);
        EXPECT_EQ(info.deployment_id(), deployment_->id());
        const auto expires = deployment_->authority_expires_at();
        ASSERT_TRUE(expires);
        EXPECT_EQ(info.authority_expires_unix(),
                  static_cast<std::uint64_t>(expires->time_since_epoch().count()));
        EXPECT_THAT(info.capabilities(),
                    ::testing::Not(::testing::Contains(v1::CAPABILITY_MODEL_MANAGEMENT)));
    }
    {
        auto context = as_workstation();
        v1::ListModelsResponse listed;
        ASSERT_TRUE(stub_->ListModels(context.get(), {}, &listed).ok());
        std::vector<std::string> ids;
        for (const auto& model : listed.models()) {
            ids.push_back(model.id());
            EXPECT_TRUE(model.installed()) << model.id();
            EXPECT_FALSE(model.manageable()) << model.id();
            EXPECT_FALSE(model.removable()) << model.id();
        }
        // Of the four files on disk the two withheld ones drop out, and instruct-b, broken and
        // large are not installed. The request names no kind, so the speech model is listed beside
        // the hand-placed one.
        EXPECT_THAT(ids, ElementsAre("speech-a", "hand-placed"))
            << "neither the uninstalled nor the withheld";
    }

    const std::string kRefusal =
        "only a sidecar's own client may change what is installed; manage a practice server's "
        "models through its administrator";
    {
        auto context = as_workstation();
        v1::EnsureModelRequest request;
        request.set_model_id("instruct-b");
        auto reader = stub_->EnsureModel(context.get(), request);
        v1::ModelProgress message;
        // A refused streaming call yields no message; the reason comes with Finish.
        EXPECT_FALSE(reader->Read(&message));
        const auto status = reader->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), kRefusal);
    }
    {
        auto context = as_workstation();
        v1::DeleteModelRequest request;
        request.set_model_id("speech-a");
        v1::DeleteModelResponse response;
        const auto status = stub_->DeleteModel(context.get(), request, &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), kRefusal);
    }
    EXPECT_TRUE(std::filesystem::exists(models() / "speech-a.bin"));
    EXPECT_FALSE(std::filesystem::exists(models() / "instruct-b.gguf"));
    EXPECT_TRUE(origin_.requests().empty());
}

}  // namespace
}  // namespace velmarin::e2e
