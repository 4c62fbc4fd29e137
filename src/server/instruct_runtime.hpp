#pragma once

#include <memory>

#include "app/port/llm.hpp"
#include "app/port/offered_models.hpp"
#include "server/args.hpp"

namespace velmarin::server {

struct InstructRuntimeChoice {
    std::shared_ptr<app::InstructRuntime> runtime;
    bool found = false;  // a `llama-server` build stands behind the runtime
};

// The AI-formatting runtime under --llama-dir: the first build directory that holds
// `llama-server`, in the search order of the native layout, wrapped in the instruct server; or
// the runtime that refuses everything. Never fails and starts nothing: whether the build runs is
// found out by the first formatting request.
InstructRuntimeChoice instruct_runtime_from_dir(const Args& args,
                                                std::shared_ptr<app::OfferedModels> offered);

}  // namespace velmarin::server
