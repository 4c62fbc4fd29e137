#include "server/instruct_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/sidecar_defaults.hpp"
#include "llm/server.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/app/fakes/offered_models_fake.hpp"

namespace velmarin::server {
namespace {

using app::testing::FakeLogSink;

class InstructRuntimeFromDir : public ::testing::Test {
  protected:
    InstructRuntimeFromDir() {
        char pattern[] = "/tmp/velmarin-llama-dir-XXXXXX";
        root_ = ::mkdtemp(pattern);
        sink_ = FakeLogSink::install();
    }
    ~InstructRuntimeFromDir() override {
        FakeLogSink::uninstall();
        std::filesystem::remove_all(root_);
    }

    void build(const std::filesystem::path& relative) const {
        std::filesystem::create_directories(root_ / relative);
        std::ofstream(root_ / relative / "llama-server") << "#!/bin/sh\n";
    }

    InstructRuntimeChoice choose(std::optional<std::uint32_t> gpu_layers = std::nullopt) const {
        Args args;
        args.llama_dir = root_;
        args.llama_gpu_layers = gpu_layers.value_or(0);
        return instruct_runtime_from_dir(args, std::make_shared<app::testing::FakeOfferedModels>());
    }

    std::string chosen_dir() const {
        const auto events = sink_->with_message("instruct runtime");
        return events.empty() ? "<none>" : events.back().field("dir");
    }

    std::filesystem::path root_;
    std::shared_ptr<FakeLogSink> sink_;
};

TEST_F(InstructRuntimeFromDir, WithoutTheOptionFormattingIsUnavailable) {
    const auto choice = instruct_runtime_from_dir(Args{}, nullptr);
    EXPECT_FALSE(choice.found);
    EXPECT_NE(std::dynamic_pointer_cast<app::NoInstructRuntime>(choice.runtime), nullptr);
    EXPECT_EQ(
        sink_->with_message("no instruct runtime configured; AI formatting is unavailable").size(),
        1u);
}

TEST_F(InstructRuntimeFromDir, AFlatBuildWinsOverBuildsBesideIt) {
    build(".");
    build("cuda/llama");
    const auto choice = choose(7);
    EXPECT_TRUE(choice.found);
    EXPECT_NE(std::dynamic_pointer_cast<llm::InstructServer>(choice.runtime), nullptr);
    EXPECT_EQ(chosen_dir(), root_.string());
    EXPECT_EQ(sink_->with_message("instruct runtime").back().field("gpu_layers"), "7");
}

TEST_F(InstructRuntimeFromDir, TheFirstBackendInSearchOrderIsChosen) {
    build("cpu/llama");
    build("linux/cuda/llama");
    EXPECT_TRUE(choose().found);
    EXPECT_EQ(chosen_dir(), (root_ / "linux/cuda/llama").string());
    EXPECT_EQ(sink_->with_message("instruct runtime").back().field("gpu_layers"), "0");
}

TEST_F(InstructRuntimeFromDir, ADirectoryNamedLlamaServerIsNoBuild) {
    std::filesystem::create_directories(root_ / "cpu/llama/llama-server");
    const auto choice = choose();
    EXPECT_FALSE(choice.found);
    EXPECT_NE(std::dynamic_pointer_cast<app::NoInstructRuntime>(choice.runtime), nullptr);
    const auto warned =
        sink_->with_message("no llama-server under this directory; AI formatting is unavailable");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("dir"), root_.string());
    EXPECT_EQ(warned[0].level, domain::log::Level::Warn);
}

}  // namespace
}  // namespace velmarin::server
