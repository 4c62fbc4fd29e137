#include "server/instruct_runtime.hpp"

#include <cstdlib>
#include <string>

#include "app/sidecar_defaults.hpp"
#include "asr_whisper/runtime_layout.hpp"
#include "domain/log.hpp"
#include "llm/server.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// Outside test builds these are the defaults of the timings type, and the environment is not read.
llm::InstructTimings timings() {
    llm::InstructTimings timings;
#ifdef VELMARIN_TEST_HOOKS
    // Lets a test see the health deadline pass without waiting its full length.
    if (const char* health = std::getenv("VELMARIN_TEST_INSTRUCT_HEALTH_MS")) {
        timings.health = std::chrono::milliseconds(std::strtoll(health, nullptr, 10));
    }
#endif
    return timings;
}

}  // namespace

InstructRuntimeChoice instruct_runtime_from_dir(const Args& args,
                                                std::shared_ptr<app::OfferedModels> offered) {
    // An absent option is a normal setup and logged as information; a directory without a build is
    // logged as a warning, since one was asked for.
    if (!args.llama_dir) {
        log::info(kTarget, "no instruct runtime configured; AI formatting is unavailable");
        return {.runtime = std::make_shared<app::NoInstructRuntime>(), .found = false};
    }
    const auto dirs = asr::native_runtime_dirs(*args.llama_dir, "llama", "llama-server");
    if (dirs.empty()) {
        log::warn(kTarget, "no llama-server under this directory; AI formatting is unavailable",
                  {{"dir", args.llama_dir->string()}});
        return {.runtime = std::make_shared<app::NoInstructRuntime>(), .found = false};
    }
    // The list is known not to be empty here, and its order decides which build wins when there
    // are several.
    const auto& dir = dirs.front();
    log::info(kTarget, "instruct runtime",
              {{"dir", dir.string()}, {"gpu_layers", std::to_string(args.llama_gpu_layers)}});
    return {.runtime = std::make_shared<llm::InstructServer>(
                llm::InstructServerConfig{.runtime_dir = dir,
                                          .gpu_layers = args.llama_gpu_layers,
                                          .threads = llm::default_thread_count(),
                                          .data_dir = args.data_dir},
                std::move(offered), timings()),
            .found = true};
}

}  // namespace velmarin::server
