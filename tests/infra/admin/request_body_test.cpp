#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "admin_rig.hpp"
#include "infra/admin/server.hpp"
#include "testing/support/read_until_closed.hpp"

// Requests whose body is not all there, or not framed by one content-length, sent to a listening
// admin surface by a client on loopback: each is refused, and nothing it asks for is done.
namespace velmarin::infra::admin {
namespace {

using namespace std::chrono_literals;
using testing::AdminRig;

constexpr const char* kPassword = "the administrator's password";
// "admin:" + kPassword in Base64.
constexpr const char* kAuthorization = "Basic YWRtaW46dGhlIGFkbWluaXN0cmF0b3IncyBwYXNzd29yZA==";

app::CatalogueEntry transcription(const std::string& id) {
    app::CatalogueEntry e;
    e.id = domain::ModelId(id);
    e.engine = domain::EngineId("whisper.cpp");
    e.display_name = id;
    e.file_name = id + ".bin";
    e.size_bytes = 100;
    e.kind = domain::ModelKind::Transcription;
    return e;
}

class RequestBodies : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_.password->reset(std::string(kPassword));
        rig_.catalogue->catalogue = {transcription("small"), transcription("large")};
        for (const auto* id : {"small", "large"}) {
            rig_.model_files->files.push_back(
                domain::ModelFile{.id = domain::ModelId(id),
                                  .engine = domain::EngineId("whisper.cpp"),
                                  .path = std::string("/models/") + id + ".bin",
                                  .kind = domain::ModelKind::Transcription});
        }
        rig_.policy->withheld_ids = {domain::ModelId("large")};
        auto surface = std::make_shared<AdminSurface>(
            AdminSurface{.administration = rig_.state("/srv/velmarin", nullptr),
                         .metrics = std::make_shared<Metrics>(),
                         .readiness = nullptr});
        PeerAddress address;
        auto& in = reinterpret_cast<sockaddr_in&>(address.storage);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof in;
        auto listener = AdminListener::bind(address);
        ASSERT_TRUE(listener) << listener.error();
        address_ = listener->local();
        port_ = ntohs(reinterpret_cast<const sockaddr_in&>(address_.storage).sin_port);
        served_ =
            std::async(std::launch::async, [this, surface, l = std::move(*listener)]() mutable {
                return serve_admin_surface(std::move(l), surface, stop_.get_token());
            });
    }
    void TearDown() override {
        stop_.request_stop();
        if (served_.valid()) {
            served_.wait();
        }
    }

    // The head of an offer of the model "large", signed in and from the admin page itself.
    std::string offer_head(const std::string& framing) const {
        const auto host = "127.0.0.1:" + std::to_string(port_);
        return "POST /admin/api/models/large/offer HTTP/1.1\r\nhost: " + host +
               "\r\norigin: http://" + host + "\r\nauthorization: " + kAuthorization +
               "\r\ncontent-type: application/x-www-form-urlencoded\r\n" + framing + "\r\n";
    }

    // Everything the server sent until it closed; the client closes its sending side after the
    // request when `then_close` is set.
    std::string exchange(const std::string& request, bool then_close) const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_.storage), address_.length) !=
            0) {
            ::close(fd);
            return "<no connection>";
        }
        std::string_view rest = request;
        while (!rest.empty()) {
            auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(std::size_t(n));
        }
        if (then_close) {
            ::shutdown(fd, SHUT_WR);
        }
        const auto answer = velmarin::testing::read_until_closed(fd, 60s);
        ::close(fd);
        return answer;
    }

    AdminRig rig_;
    std::stop_source stop_;
    PeerAddress address_;
    int port_ = 0;
    std::future<std::expected<void, std::string>> served_;
};

TEST_F(RequestBodies, EveryBodyNotWhollyThereIsRefusedAndChangesNothing) {
    struct Case {
        const char* name;
        std::string framing;
        std::string body;
        bool then_close;
        std::string status_line;
    };
    const Case cases[] = {
        {.name = "chunked",
         .framing = "transfer-encoding: chunked\r\n",
         .body = "8\r\noffer=on\r\n0\r\n\r\n",
         .then_close = false,
         .status_line = "HTTP/1.1 411 Length Required\r\n"},
        {.name = "chunked beside a content-length",
         .framing = "content-length: 8\r\ntransfer-encoding: chunked\r\n",
         .body = "8\r\noffer=on\r\n0\r\n\r\n",
         .then_close = false,
         .status_line = "HTTP/1.1 411 Length Required\r\n"},
        {.name = "seven of eight bytes, then the client closes",
         .framing = "content-length: 8\r\n",
         .body = "offer=o",
         .then_close = true,
         .status_line = "HTTP/1.1 400 Bad Request\r\n"},
        {.name = "eight of 99999999 bytes",
         .framing = "content-length: 99999999\r\n",
         .body = "offer=on",
         .then_close = false,
         .status_line = "HTTP/1.1 413 Content Too Large\r\n"},
        {.name = "negative",
         .framing = "content-length: -1\r\n",
         .body = "offer=on",
         .then_close = false,
         .status_line = "HTTP/1.1 400 Bad Request\r\n"},
        {.name = "two content-lengths",
         .framing = "content-length: 8\r\ncontent-length: 0\r\n",
         .body = "offer=on",
         .then_close = false,
         .status_line = "HTTP/1.1 400 Bad Request\r\n"},
        {.name = "a content-length folded into the line before",
         .framing = "x-note: a\r\n content-length: 8\r\n",
         .body = "offer=on",
         .then_close = false,
         .status_line = "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = exchange(offer_head(c.framing) + c.body, c.then_close);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_NE(answer.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos)
            << answer;
        EXPECT_TRUE(rig_.policy->changes.empty()) << "nothing was acted on";
    }
    // The same offer sent whole is done: the refusals above were of the framing alone.
    auto whole = exchange(offer_head("content-length: 8\r\n") + "offer=on", false);
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
    ASSERT_EQ(rig_.policy->changes.size(), 1u);
    EXPECT_EQ(rig_.policy->changes[0], std::pair(domain::ModelId("large"), true));
}

}  // namespace
}  // namespace velmarin::infra::admin
