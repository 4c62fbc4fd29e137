/*
 * Runs each model install on a detached thread and keeps its state in one locked table.
 * start_install enters a Running row, which the thread updates with progress; at the end the
 * thread erases the row, or turns it into a Failed one that holds the error text. Cancelling only
 * signals the thread, which clears its own row once it has stopped. The queries copy what they
 * need out of the table under its lock.
 */
#include "infra/installs.hpp"

#include <thread>

#include "app/sync/panic_report.hpp"

namespace velmarin::infra {

namespace {
constexpr std::string_view kLock = "the model installs";
}  // namespace

std::string to_string(AlreadyFetching) {
    return "this model is already being fetched";
}

Installs::Installs(std::shared_ptr<app::ManageModels> models) : models_(std::move(models)) {}

std::expected<void, AlreadyFetching> Installs::start_install(const domain::ModelId& model) {
    std::stop_source cancel;
    {
        // The check and the insert under one hold: two starts at once give one install.
        auto table = app::lock_or_recover(*table_, kLock);
        const auto found = table->find(model);
        // Only a Running row refuses the start. A Failed row is overwritten below, which also
        // drops the old error text.
        if (found != table->end() && std::holds_alternative<Running>(found->second)) {
            return std::unexpected(AlreadyFetching{});
        }
        (*table)[model] = Running{.cancel = cancel, .progress = {}};
    }
    // The thread gets its own shared pointers to the table and the models and holds no pointer to
    // this object, so it can finish after the object is gone.
    std::thread(run_install, table_, models_, model, cancel.get_token()).detach();
    return {};
}

void Installs::run_install(std::shared_ptr<app::Guarded<Table>> table,
                           std::shared_ptr<app::ManageModels> models, domain::ModelId model,
                           std::stop_token cancel) {
    std::expected<void, domain::ProvisionError> result;
    const bool finished = app::run_catching_panics("model install", [&] {
        result = models->ensure(
            model,
            [&table, &model](const app::InstallProgress& reported) {
                auto held = app::lock_or_recover(*table, kLock);
                const auto found = held->find(model);
                // Progress goes only into a row that exists and is Running, so a report can
                // neither create a row nor overwrite a failure.
                if (found != held->end()) {
                    if (auto* running = std::get_if<Running>(&found->second)) {
                        running->progress = reported;
                    }
                }
            },
            cancel);
    });
    // result starts out as success. If the install stopped before assigning it, leaving it alone
    // would erase the row as though the model had been installed.
    if (!finished) {
        result = std::unexpected(domain::ProvisionError::io("the install stopped unexpectedly"));
    }
    auto held = app::lock_or_recover(*table, kLock);
    // A cancelled install leaves no failure behind. Until this point its row is still Running, so
    // a new start of the same model is refused while the old thread winds down.
    if (result || result.error().kind == domain::ProvisionError::Kind::Cancelled) {
        held->erase(model);
    } else {
        (*held)[model] = Failed{.text = to_string(result.error())};
    }
}

bool Installs::cancel_install(const domain::ModelId& model) {
    std::stop_source cancel;
    {
        auto table = app::lock_or_recover(*table_, kLock);
        const auto found = table->find(model);
        if (found == table->end()) {
            return false;
        }
        auto* running = std::get_if<Running>(&found->second);
        if (running == nullptr) {
            return false;
        }
        // Copies of a stop_source share one stop state, so this copy still reaches the thread
        // after the lock is released.
        cancel = running->cancel;
    }
    // The stop runs the install's stop callbacks here, and those take locks under which the
    // install reports its progress into the table: asked for with the table held, each side would
    // wait for the other's lock.
    cancel.request_stop();
    return true;
}

void Installs::forget_install(const domain::ModelId& model) {
    auto table = app::lock_or_recover(*table_, kLock);
    const auto found = table->find(model);
    if (found != table->end() && std::holds_alternative<Failed>(found->second)) {
        table->erase(found);
    }
}

std::optional<std::string> Installs::install_failure(const domain::ModelId& model) const {
    auto table = app::lock_or_recover(*table_, kLock);
    const auto found = table->find(model);
    if (found == table->end()) {
        return std::nullopt;
    }
    const auto* failed = std::get_if<Failed>(&found->second);
    return failed == nullptr ? std::nullopt : std::optional(failed->text);
}

std::optional<app::InstallProgress> Installs::progress(const domain::ModelId& model) const {
    auto table = app::lock_or_recover(*table_, kLock);
    const auto found = table->find(model);
    if (found == table->end()) {
        return std::nullopt;
    }
    const auto* running = std::get_if<Running>(&found->second);
    return running == nullptr ? std::nullopt : std::optional(running->progress);
}

std::optional<std::string> Installs::failure(const domain::ModelId& model) const {
    return install_failure(model);
}

}  // namespace velmarin::infra
