/*
 * Tries the candidate runtime directories in order and registers the first engine that loads; the
 * caller gets a registry either way. One load sampler is shared by the engine's settings, which
 * read it, and a periodic task, which refreshes it.
 */
#include "server/speech_engine.hpp"

#include "asr_whisper/engine.hpp"
#include "asr_whisper/processor_load_sampler.hpp"
#include "asr_whisper/runtime_layout.hpp"
#include "domain/log.hpp"

namespace velmarin::server {

namespace {
namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";
}  // namespace

std::shared_ptr<app::EngineRegistry> load_speech_engine(const Args& args, app::TaskGroup& tasks) {
    auto registry = std::make_shared<app::EngineRegistry>();
    const auto defaults = asr::EngineSettings::defaults();
    std::shared_ptr<asr::ProcessorLoadSampler> sampler;
    // With no processors listed there is no sampler: processor_load stays as the defaults have it
    // and no task is spawned.
    if (!defaults.allowance.processors.empty()) {
        sampler = std::make_shared<asr::ProcessorLoadSampler>(defaults.allowance.processors);
    }
    const auto native = args.native_dir.value_or(asr::default_native_dir());
    // Logged as it stands when there is no directory to try; otherwise each failed load overwrites
    // it, so the final error carries the last failure.
    std::string last_error = "nothing to load";
    for (const auto& dir :
         asr::native_runtime_dirs(native, "whisper", asr::library_file_name("whisper"))) {
        // A fresh copy per directory, so nothing set for a failed build carries over to the next.
        auto settings = defaults;
        if (sampler != nullptr) {
            settings.processor_load = [sampler] { return sampler->load(); };
        }
        settings.native_dir = dir;
        settings.use_gpu = !args.cpu;
        auto engine = asr::load_runtime(settings);
        if (!engine) {
            // The outermost message only: the chain of causes stays with the runtime's own log.
            last_error = engine.error().message;
            log::warn(kTarget, "this build did not load; trying the next",
                      {{"dir", dir.string()}, {"error", last_error}});
            continue;
        }
        log::info(kTarget, "speech runtime", {{"dir", dir.string()}});
        // Spawned only after a successful load, so a server without a runtime does no sampling.
        if (sampler != nullptr) {
            tasks.spawn_periodic("the processor load sampler", asr::kLoadSamplePeriod,
                                 [sampler](std::stop_token) { sampler->sample(); });
        }
        registry->register_engine(std::move(*engine));
        return registry;
    }
    log::error(kTarget,
               "the speech runtime could not be loaded; this server will not transcribe. Pass "
               "--native-dir if it "
               "lives elsewhere.",
               {{"dir", native.string()}, {"error", last_error}});
    return registry;
}

}  // namespace velmarin::server
