/*
 * Checks how ModelDirectory turns the files of a directory into models, and when a listing is
 * empty rather than an error. The ModelDir fixture gives each test its own temporary directory
 * with a store on top; tests place files, links or directories there and then call list and find.
 * The parameterised listing test also lowers descriptor limits or capabilities through scoped
 * guards, which have to be released before results are checked and the directory is removed. The
 * last test puts WorkstationOffer with a policy in front of the same store.
 */
#include "infra/model_store.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "fakes/log_sink_fake.hpp"
#include "infra/catalogue.hpp"
#include "infra/offered_models.hpp"

namespace {

using namespace velmarin;
using domain::ModelId;
using domain::TranscribeError;

// Holds the ids that are withheld, not those allowed: a model is offered unless it is on the list.
// The list stays as constructed, since set_offered refuses each change with "fixed".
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
        // A parameterised test's name holds a "/", which would nest the directory in one that
        // is never removed.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ranges::replace(name, '/', '-');
        // The process id and test name keep test processes that run side by side out of each
        // other's directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("velmarin-models-" + std::to_string(::getpid()) + "-" + name);
        // Clears what an interrupted run with the same process id may have left, so that each test
        // starts from an empty directory.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        store_ = std::make_shared<infra::ModelDirectory>(
            dir_, infra::model_recognisers(
                      std::make_shared<infra::BuiltinCatalogue>(infra::builtin_catalogue())));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Every file gets the same one-byte content, so what a test expects to be recognised can only
    // depend on the name. The temporary stream closes at the end of the statement, before any
    // listing.
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    // For listings that are expected to succeed, as the result is dereferenced unchecked. Order
    // and duplicates are kept, so tests can check both.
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

// Two file names can lead to one id, here ggml-large-v3.bin and large-v3.bin. The listing does not
// merge them, so callers may see the same id twice.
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

// Takes every descriptor this process may still open: the soft limit is lowered to just above
// the highest one open and the gaps below it are filled. All is given back on destruction.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 2;
        // The iterator's own descriptor appears in this directory and may be the highest one seen.
        // It closes after the loop, and the gap it leaves is filled by the opens below.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = saved_;
        // The limit is one more than the largest descriptor number allowed: with 7 as the highest,
        // a limit of 8 permits 0 to 7. The hard limit stays as saved, so the soft one can be
        // raised again without privilege.
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // open returns the lowest free number, so the loop fills each gap and ends at the first
        // failure.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            taken_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (const int fd : taken_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // A copy would close the same descriptors a second time.
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// This thread without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH in its effective set, so that a
// directory's mode applies to it even as root; given back on destruction. Capabilities are per
// thread, so nothing else in the process is touched.
class WithoutReadOverride {
  public:
    WithoutReadOverride() {
        ::syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32, so their bits are in the first of the two
        // structs that version 3 uses. Only the effective set is lowered; the permitted set still
        // holds them, which is what lets the destructor raise them again.
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &header_, lowered);
    }
    ~WithoutReadOverride() { ::syscall(SYS_capset, &header_, saved_); }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

  private:
    __user_cap_header_struct header_{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct saved_[2] = {};
};

struct ListingCase {
    // Becomes the suffix of the test's name, so it must be unique and alphanumeric. The test also
    // compares it with "NoPermission" to decide whether to drop capabilities.
    const char* name;
    // Makes the directory (which holds one model) what the case is about.
    std::function<void(const std::filesystem::path&)> arrange;
    // A flag instead of a step in arrange, because the shortage has to last until both store calls
    // are done.
    bool exhaust_descriptors;
    // Nothing: the listing holds no model and is no error.
    std::optional<TranscribeError> error;
};

class ModelDirListing : public ModelDir, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ModelDirListing, OnlyAbsenceOrNoPermissionListsNothingAnyOtherFailureIsAnError) {
    // A real model is present first, so an empty listing comes from the arranged condition and not
    // from an empty directory.
    touch("ggml-large-v3.bin");
    const auto& param = GetParam();
    param.arrange(dir_);
    // Root reads a directory whatever its mode, unless this thread gives up the capabilities that
    // let it.
    std::optional<WithoutReadOverride> as_its_user;
    if (param.name == std::string_view("NoPermission")) {
        as_its_user.emplace();
    }

    // Taken last, right before the store calls, since anything else that opens a file would fail
    // from here on.
    std::optional<DescriptorsExhausted> exhausted;
    if (param.exhaust_descriptors) {
        exhausted.emplace();
    }
    const auto listed = store_->list();
    const auto found = store_->find(ModelId("large-v3"));
    // Both results are already stored, so the guards go before the checks. The owner's permissions
    // are then added back to let TearDown remove the directory; an error there is ignored because
    // the Missing case has no directory left.
    exhausted.reset();
    as_its_user.reset();
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);

    if (param.error) {
        EXPECT_EQ(listed.error(), *param.error);
        EXPECT_EQ(found.error(), *param.error) << "unknown is not \"not installed\"";
    } else {
        ASSERT_TRUE(listed.has_value()) << to_string(listed.error());
        EXPECT_TRUE(listed->empty());
        EXPECT_EQ(found.error(), TranscribeError::not_installed(ModelId("large-v3")));
    }
}

// A missing path, a plain file in its place and a directory without permission all read as no
// models. Running out of descriptors says nothing about what is installed, so list and find both
// report the system's message for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelDirListing,
    ::testing::Values(
        ListingCase{.name = "Missing",
                    .arrange = [](const auto& dir) { std::filesystem::remove_all(dir); },
                    .exhaust_descriptors = false,
                    .error = std::nullopt},
        ListingCase{.name = "NotADirectory",
                    .arrange =
                        [](const auto& dir) {
                            std::filesystem::remove_all(dir);
                            std::ofstream(dir) << "x";
                        },
                    .exhaust_descriptors = false,
                    .error = std::nullopt},
        ListingCase{.name = "NoPermission",
                    .arrange = [](const auto& dir) { ::chmod(dir.c_str(), 0); },
                    .exhaust_descriptors = false,
                    .error = std::nullopt},
        ListingCase{.name = "NoDescriptorLeft",
                    .arrange = [](const auto&) {},
                    .exhaust_descriptors = true,
                    .error = TranscribeError::listing_failed(
                        std::make_error_code(std::errc::too_many_files_open).message())}),
    [](const auto& info) { return std::string(info.param.name); });

// The system failing to examine one entry leaves what is installed as unknown as a failed listing.
TEST_F(ModelDir, AnEntryTheSystemFailedToExamineMakesTheListingAnError) {
    touch("ggml-large-v3.bin");
    touch("ggml-medical.bin");
    for (const int error : {EIO, ENOMEM, EOVERFLOW}) {
        // The last argument replaces the examination of entries: it returns an error number for
        // ggml-medical.bin and passes other paths to infra::stat_entry. One such failure also
        // makes find fail for large-v3, whose own file is fine.
        infra::ModelDirectory store(
            dir_,
            infra::model_recognisers(
                std::make_shared<infra::BuiltinCatalogue>(infra::builtin_catalogue())),
            [&](const std::filesystem::path& path) {
                return path.filename() == "ggml-medical.bin" ? error : infra::stat_entry(path);
            });
        const auto failed = TranscribeError::listing_failed("ggml-medical.bin: " +
                                                            std::system_category().message(error));
        EXPECT_EQ(store.list().error(), failed) << error;
        EXPECT_EQ(store.find(ModelId("large-v3")).error(), failed) << error;
    }
}

// A link to nothing, or a loop of links, is no model: the others are listed, and it is named in
// one warning however often the directory is listed, until it leads somewhere again.
TEST_F(ModelDir, ALinkThatLeadsNowhereIsSkippedWithOneWarning) {
    const auto sink = app::testing::FakeLogSink::install();
    touch("ggml-large-v3.bin");
    // The target's name is not that of a model, so creating it later adds only "medical" to the
    // listing.
    std::filesystem::create_symlink(dir_ / "absent.target", dir_ / "ggml-medical.bin");
    // Each link names the other, so following either one never ends. A link can be made before its
    // target exists.
    std::filesystem::create_symlink(dir_ / "b.gguf", dir_ / "a.gguf");
    std::filesystem::create_symlink(dir_ / "a.gguf", dir_ / "b.gguf");
    const auto warnings = [&] {
        std::vector<std::string> named;
        for (const auto& event :
             sink->with_message("an entry of the model directory leads nowhere; skipped")) {
            named.push_back(std::filesystem::path(event.field("path")).filename().string() + " " +
                            event.field("error"));
        }
        std::ranges::sort(named);
        return named;
    };
    const auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels).message();
    const auto absent = std::make_error_code(std::errc::no_such_file_or_directory).message();
    for (int listing = 0; listing < 2; ++listing) {
        EXPECT_EQ(ids(), std::vector<std::string>{"large-v3"});
    }
    EXPECT_EQ(warnings(), (std::vector<std::string>{"a.gguf " + loop, "b.gguf " + loop,
                                                    "ggml-medical.bin " + absent}));

    // The listing after this sees the link whole, which is what makes a later break count as new.
    // Without that listing in between, the second break would bring no further warning.
    touch("absent.target");
    EXPECT_EQ(ids(), (std::vector<std::string>{"large-v3", "medical"}));
    std::filesystem::remove(dir_ / "absent.target");
    EXPECT_EQ(ids(), std::vector<std::string>{"large-v3"});
    // Three warnings from the first listing plus one for ggml-medical.bin; the looping pair was
    // never repaired and is not named again.
    EXPECT_EQ(warnings().size(), 4u) << "broken again, it is named again";
    app::testing::FakeLogSink::uninstall();
}

TEST_F(ModelDir, OfferWithholdsBeforeLookingForTheFile) {
    touch("ggml-large-v3.bin");
    touch("ggml-medical.bin");
    // "gone" is withheld and has no file, so getting not_offered for it proves that the policy is
    // asked first. "missing" is not withheld and therefore reaches the store, which answers
    // not_installed.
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
