/*
 * Asks an HTTP address for a JSON object with a "version" string and remembers that version while
 * it is newer than the running one. A loop paces the checks and runs them on its own thread; the
 * remembered value is guarded by a lock, so it can be read meanwhile from another. A check that
 * gets no usable answer leaves the value alone, while switching checks off or an answer that is
 * not newer clears it.
 */
#include "infra/upstream.hpp"

#include <nlohmann/json.hpp>

#include "app/sync/task_group.hpp"
#include "domain/http_status.hpp"
#include "domain/log.hpp"
#include "domain/version.hpp"
#include "infra/http_get.hpp"

namespace velmarin::infra {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_infra::upstream";
constexpr std::string_view kPublishedLock = "the published version";
constexpr std::chrono::seconds kPeriod{86'400};

}  // namespace

Upstream::Upstream(std::string endpoint, std::string running,
                   std::shared_ptr<app::UpdatePolicy> policy, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)),
      running_(std::move(running)),
      policy_(std::move(policy)),
      timeout_(timeout) {}

std::optional<std::string> Upstream::published() const {
    return *app::lock_or_recover(published_, kPublishedLock);
}

void Upstream::set_published(std::optional<std::string> version) {
    *app::lock_or_recover(published_, kPublishedLock) = std::move(version);
}

void Upstream::check(std::stop_token stop) {
    // Read before every check, so switching checks off on the admin page counts from the next.
    if (policy_ && !policy_->check_for_updates()) {
        set_published(std::nullopt);
        return;
    }
    const auto failed = [](const std::string& error) {
        log::debug(kTarget, "could not ask about newer versions", {{"error", error}});
    };
    auto answer = http_get(endpoint_, timeout_, kLargestAnswer, stop);
    // Tested before the error, because a request cut short by the stop may come back as a failure
    // and would then be logged as one.
    if (stop.stop_requested()) {
        return;
    }
    if (!answer) {
        failed(answer.error());
        return;
    }
    if (answer->status < 200 || answer->status >= 300) {
        failed(endpoint_ + " answered " + domain::http_status_text(answer->status));
        return;
    }
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(answer->body);
    } catch (const nlohmann::json::exception& error) {
        failed(error.what());
        return;
    }
    // Valid JSON of another shape, such as [1] or {"version": 2}, ends the check here or just
    // below without a log line.
    if (!body.is_object()) {
        return;
    }
    const auto version = body.find("version");
    if (version == body.end() || !version->is_string()) {
        return;
    }
    const auto& text = version->get_ref<const std::string&>();
    if (!domain::is_newer(text, running_)) {
        set_published(std::nullopt);
        return;
    }
    log::info(kTarget, "a newer Velmarin server has been published",
              {{"running", running_}, {"published", text}});
    set_published(text);
}

void update_check_task(Upstream& upstream, std::stop_token stop, std::chrono::seconds first_delay,
                       const CheckWait& wait) {
    // Binding the result to a const reference keeps the chosen function alive until this one
    // returns, whether it is a copy of `wait` or the default.
    const CheckWait& pause =
        wait ? wait : CheckWait([](std::stop_token token, std::chrono::seconds period) {
            return app::wait_or_stop(std::move(token), period);
        });
    // A stop during the first delay ends the task with no check made.
    if (!pause(stop, first_delay)) {
        return;
    }
    do {
        upstream.check(stop);
    } while (pause(stop, kPeriod));
}

}  // namespace velmarin::infra
