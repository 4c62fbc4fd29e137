/*
 * Handles both ends of an offline model bundle. export_bundle resolves the requested ids against
 * the catalogue, fetches each model into the directory and writes the manifest last, so the
 * manifest is not written unless every fetch succeeded. open_model_bundle only reads that manifest
 * and logs what it says; a missing one leads to a warning, not a failure. Errors during the export
 * leave as StartupError chains, with fail_with_cause adding the step that failed.
 */
#include "server/model_bundle.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "domain/log.hpp"
#include "domain/version.hpp"
#include "infra/bundle.hpp"
#include "infra/provisioner.hpp"
#include "server/error_chain.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// One row per catalogue entry, in the catalogue's own order: id, size and display name.
std::string catalogue_listing(const app::ModelCatalogue& catalogue) {
    std::string text = "--models is required. This server knows:\n\n";
    for (const auto& entry : catalogue.entries()) {
        char size[64];
        // Sizes are in decimal gigabytes, right-aligned in six characters: 1,620,000,000 bytes
        // prints as "   1.6".
        std::snprintf(size, sizeof size, "%6.1f",
                      static_cast<double>(entry.size_bytes) / 1'000'000'000.0);
        std::string id = entry.id.text();
        // Pads the id to 30 columns. The test is needed because 30 - id.size() is unsigned and
        // would wrap round to a huge count for a longer id, which instead just pushes its row to
        // the right.
        if (id.size() < 30) {
            id.append(30 - id.size(), ' ');
        }
        text += "  " + id + " " + size + " GB  " + entry.display_name + "\n";
    }
    return text;
}

// Passed to the provisioner as its progress callback. Stages other than downloading are ignored,
// and so is a total of zero, which the percentage below would divide by.
void log_download_progress(const app::InstallProgress& progress) {
    if (progress.stage != app::InstallStage::Downloading || progress.total_bytes == 0) {
        return;
    }
    // Integer division rounds down, so 1,999 of 2,000 bytes is still 99 and 100 appears only once
    // every byte is in.
    const auto percent = progress.downloaded_bytes * 100 / progress.total_bytes;
    log::info(kTarget, "downloading", {{"percent", std::to_string(percent)}});
}

// Thrown so that the chain reads "<context>", caused by "<text>".
[[noreturn]] void fail_with_cause(std::string context, std::string cause) {
    // The cause is thrown and caught on the spot so that it is the exception being handled when
    // the context is added. rethrow_with_context must not return, since this function is declared
    // [[noreturn]].
    try {
        throw StartupError(std::move(cause));
    } catch (...) {
        rethrow_with_context(std::move(context));
    }
}

}  // namespace

// The caller must have checked that args.export_bundle is set, as it is dereferenced without a
// test. A failure partway leaves the files already staged where they are, because nothing here
// removes them.
void export_bundle(const Args& args, const app::ModelCatalogue& catalogue) {
    const auto& dir = *args.export_bundle;
    if (args.models.empty()) {
        const auto listing = catalogue_listing(catalogue);
        // The listing goes to standard output and is flushed before the throw, so it does not sit
        // in the stdio buffer while the error is being reported.
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        std::fflush(stdout);
        throw StartupError("nothing to put in the bundle");
    }
    // Every id is resolved before anything is made: a typo costs nothing.
    std::vector<app::CatalogueEntry> entries;
    // Entries keep the order of the command line, and an id given twice is kept twice.
    for (const auto& id : args.models) {
        auto entry = catalogue.find(domain::ModelId(id));
        if (!entry) {
            throw StartupError(
                to_string(domain::ProvisionError::not_in_catalogue(domain::ModelId(id))));
        }
        entries.push_back(*std::move(entry));
    }
    std::error_code error;
    // A directory that already exists is not an error here, so an export can be pointed at one
    // made earlier.
    std::filesystem::create_directories(dir, error);
    if (error) {
        fail_with_cause("create " + dir.string(), error.message());
    }
    infra::Provisioner provisioner(dir);
    // No stop is ever requested on this source. It is here only to supply the token fetch_file
    // takes, so a download is not cancelled through it.
    std::stop_source never;
    for (const auto& entry : entries) {
        log::info(kTarget, "staging",
                  {{"model", entry.id.text()}, {"size", std::to_string(entry.size_bytes)}});
        // The first model that fails ends the whole export, and the models after it are not tried.
        auto fetched = provisioner.fetch_file(entry, log_download_progress, never.get_token());
        if (!fetched) {
            fail_with_cause("stage " + entry.id.text(), to_string(fetched.error()));
        }
    }
    // Records the time, the server's name and version, and the entries; open_model_bundle later
    // logs them as "built", "by" and the number of models.
    const auto manifest = infra::new_manifest(
        std::chrono::system_clock::now(),
        std::string(domain::kServerName) + " " + std::string(domain::kServerVersion), entries);
    const auto written = infra::write_bundle_manifest(dir, manifest);
    if (!written) {
        fail_with_cause("write the manifest", written.error());
    }
    log::info(kTarget,
              "bundle built. Copy the whole directory to the isolated server and start it with "
              "--model-bundle pointing at it.",
              {{"dir", dir.string()},
               {"manifest", written->string()},
               {"models", std::to_string(entries.size())}});
}

// Returns nothing and does not throw over an absent manifest, so the caller carries on the same
// way whether there is one or not.
void open_model_bundle(const std::filesystem::path& dir) {
    const auto manifest = infra::read_bundle_manifest(dir);
    if (!manifest) {
        log::warn(kTarget,
                  "installing models from a directory with no manifest. It will still work if the "
                  "files are there under their published names, and every one of them is checked "
                  "against this server's catalogue either way.",
                  {{"dir", dir.string()}});
        return;
    }
    log::info(kTarget, "installing models from a bundle",
              {{"dir", dir.string()},
               {"built", manifest->created_at},
               {"by", manifest->built_by},
               {"models", std::to_string(manifest->models.size())}});
}

}  // namespace velmarin::server
