/*
 * Answers a completion with not_served(), leaving the request unread and the response untouched,
 * unless a subclass overrides it.
 */
#include "services/formatting_compat.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status FormattingCompat::complete_compat(Call&, const v1::CompleteRequest&,
                                               v1::CompleteResponse&) {
    return not_served();
}

}  // namespace velmarin::services
