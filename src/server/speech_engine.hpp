#pragma once

#include <memory>

#include "app/registry.hpp"
#include "app/sync/task_group.hpp"
#include "server/args.hpp"

namespace velmarin::server {

// Finds the speech runtime under the native directory and loads the first build that loads, in
// the search order of the native layout. Never fails: without a runtime the registry is empty,
// the failure is logged once, and the server serves everything but transcription. The task that
// samples the processors' load for the engine's thread budget runs among `tasks`.
std::shared_ptr<app::EngineRegistry> load_speech_engine(const Args& args, app::TaskGroup& tasks);

}  // namespace velmarin::server
