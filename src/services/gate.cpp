#include "services/gate.hpp"

#include <exception>

#include "app/sync/panic_report.hpp"

namespace velmarin::services {

grpc::Status Gate::panicked(std::string_view method) {
    // The call is what ran: it names the panic as a task's name would.
    app::report_panic(method, std::current_exception());
    return grpc::Status(grpc::StatusCode::INTERNAL, "the server failed while serving this call");
}

}  // namespace velmarin::services
