#include "services/gate.hpp"

#include <pthread.h>

#include <array>
#include <exception>
#include <string>

#include "app/sync/panic_counter.hpp"
#include "domain/log.hpp"

namespace velmarin::services {
namespace {

std::string thread_name() {
    std::array<char, 32> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) {
        return {};
    }
    return name.data();
}

std::string what_escaped() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace

grpc::Status Gate::panicked(std::string_view method) {
    app::count_panic();
    domain::log::error("velmarin_grpc", "a task panicked",
                       {{"at", std::string(method)},
                        {"thread", thread_name()},
                        {"total", std::to_string(app::panic_count())},
                        {"error", what_escaped()}});
    return grpc::Status(grpc::StatusCode::INTERNAL, "the server failed while serving this call");
}

}  // namespace velmarin::services
