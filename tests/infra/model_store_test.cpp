#include "infra/model_store.hpp"

#include <unistd.h>
#include <fstream>

#include <gtest/gtest.h>

#include "infra/catalogue.hpp"
#include "infra/offered_models.hpp"

namespace {

using namespace velmarin;
using domain::ModelId;
using domain::TranscribeError;

class AllowList final : public app::ModelPolicy {
  public:
    explicit AllowList(std::vector<ModelId> withheld) : withheld_(std::move(withheld)) {}
    bool is_offered(const ModelId& model) override {
        return std::find(withheld_.begin(), withheld_.end(), model) == withheld_.end();
    }
    std::vector<ModelId> withheld() override { return withheld_; }
    std::expected<void, std::string> set_offered(const ModelId&, bool) override {
        return std::unexpected(std::string("fixed"));
    }

  private:
    std::vector<ModelId> withheld_;
};

class ModelDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmarin-models-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        store_ = std::make_shared<infra::ModelDirectory>(
            dir_, infra::model_recognisers(
                      std::make_shared<infra::BuiltinCatalogue>(infra::builtin_catalogue())));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        const auto listed = store_->list();
        for (const auto& file : *listed) {
            out.push_back(file.id.text());
        }
        return out;
    }

    std::filesystem::path dir_;
    std::shared_ptr<infra::ModelDirectory> store_;
};

TEST_F(ModelDir, RecognisesCatalogueFilesAndHandPlacedModels) {
    touch("ggml-large-v3.bin");
    touch("ggml-large-v3.bin.part");
    touch("notes.txt");
    touch("Qwen_Qwen3.5-4B-Q5_K_M.gguf");
    touch("ggml-medical.bin");
    touch("GGML-MEDICAL.BIN");
    touch("mistral-custom.gguf");
    std::filesystem::create_directories(dir_ / "sub.unpacking");
    EXPECT_EQ(ids(), (std::vector<std::string>{"Qwen-3.5-4B-Q5_K_M", "large-v3", "medical",
                                               "mistral-custom"}));

    const auto large = store_->find(ModelId("large-v3"));
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->engine.text(), "whisper.cpp");
    EXPECT_EQ(large->kind, domain::ModelKind::Transcription);
    EXPECT_EQ(large->path, dir_ / "ggml-large-v3.bin");
    const auto custom = store_->find(ModelId("mistral-custom"));
    EXPECT_EQ(custom->engine.text(), "llama.cpp");
    EXPECT_EQ(custom->kind, domain::ModelKind::Instruct);
    EXPECT_EQ(store_->find(ModelId("absent")).error(),
              TranscribeError::not_installed(ModelId("absent")));
}

TEST_F(ModelDir, ADirectoryNamedLikeAModelFileIsNoModelAndTwinsAreBothListed) {
    std::filesystem::create_directories(dir_ / "ggml-large-v3.bin");
    EXPECT_TRUE(ids().empty());
    std::filesystem::remove(dir_ / "ggml-large-v3.bin");
    touch("ggml-large-v3.bin");
    touch("large-v3.bin");
    EXPECT_EQ(ids(), (std::vector<std::string>{"large-v3", "large-v3"}));
}

TEST_F(ModelDir, AMissingDirectoryIsEmptyNotAnError) {
    std::filesystem::remove_all(dir_);
    const auto listed = store_->list();
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(store_->find(ModelId("large-v3")).error().kind, TranscribeError::Kind::NotInstalled);
}

TEST_F(ModelDir, OfferWithholdsBeforeLookingForTheFile) {
    touch("ggml-large-v3.bin");
    touch("ggml-medical.bin");
    infra::WorkstationOffer offer(
        store_, std::make_shared<AllowList>(std::vector{ModelId("medical"), ModelId("gone")}));
    EXPECT_EQ(offer.find(ModelId("gone")).error(), TranscribeError::not_offered(ModelId("gone")));
    EXPECT_EQ(offer.find(ModelId("medical")).error(),
              TranscribeError::not_offered(ModelId("medical")));
    EXPECT_EQ(offer.find(ModelId("missing")).error(),
              TranscribeError::not_installed(ModelId("missing")));
    EXPECT_EQ(offer.find(ModelId("large-v3"))->id, ModelId("large-v3"));
    const auto listed = offer.list();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, ModelId("large-v3"));
}

}  // namespace
