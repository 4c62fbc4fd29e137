// What a browser test needs done to a practice server that a browser cannot do: the
// administrator password set and the deployment made before the server starts, and a workstation
// enrolled through Session as a workstation's own client would. Answers one JSON line.
//
//   velmarin-browser-practice prepare DATA_DIR PASSWORD          (VELMARIN_DB_KEY in the
//   environment) velmarin-browser-practice enrol PORT CODE NAME HWID HINT
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "velmarin/v1/session.grpc.pb.h"

namespace {

using namespace velmarin;

int fail(const std::string& text) {
    std::cerr << "velmarin-browser-practice: " << text << "\n";
    return 1;
}

int prepare(const std::string& data_dir, const std::string& password) {
    const char* key = std::getenv("VELMARIN_DB_KEY");
    if (key == nullptr) {
        return fail("VELMARIN_DB_KEY is not set");
    }
    auto store = infra::open_store(data_dir, std::string(key));
    if (!store) {
        return fail(to_string(store.error()));
    }
    infra::AdminPasswordStore admin(*store, std::make_shared<app::SystemClock>());
    if (!admin.set(password)) {
        return fail("the administrator password was not set");
    }
    auto deployment = infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
    if (!deployment) {
        return fail(to_string(deployment.error()));
    }
    std::cout << nlohmann::json{{"deployment", (*deployment)->id()},
                                {"code", (*deployment)->enrolment_code()}}
                     .dump()
              << "\n";
    return 0;
}

int enrol(const std::string& port, const std::string& code, const std::string& name,
          const std::string& hwid, const std::string& hint) {
    auto session = v1::Session::NewStub(
        grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v1::EnrollRequest request;
    request.set_enrolment_code(code);
    request.set_device_name(name);
    request.set_hwid(hwid);
    request.set_user_hint(hint);
    request.set_client_version("1.6.9");
    v1::EnrollResponse enrolled;
    const auto status = session->Enroll(&context, request, &enrolled);
    if (!status.ok()) {
        return fail("enrolment refused: " + status.error_message());
    }
    std::cout << nlohmann::json{{"device_id", enrolled.device_id()}}.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "prepare" && argc == 4) {
        return prepare(argv[2], argv[3]);
    }
    if (command == "enrol" && argc == 7) {
        return enrol(argv[2], argv[3], argv[4], argv[5], argv[6]);
    }
    return fail("usage: prepare DATA_DIR PASSWORD | enrol PORT CODE NAME HWID HINT");
}
