/*
 * Holds the domain errors to their exact wording in two forms: to_string gives the sentence meant
 * for people, debug the kind with its data. Errors are built through their named factories, so the
 * tables also fix the order of the factories' arguments. The remaining tests cover how a long
 * device id is shortened and how a password is judged, where the outcome is again an error with a
 * text.
 */
#include "domain/errors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmarin::domain;
using namespace std::chrono_literals;

// Wrapped errors come out in two ways. Store and token errors inside EnrolError and
// AuthenticateError show their own text unchanged, as in "no device x", while
// TranscribeError::not_admitted adds the debug form of the admission error to a prefix. A
// cancelled transcription therefore reads "cancelled", but one cancelled while waiting for
// admission reads "not admitted: Cancelled".
TEST(Errors, DisplayTexts) {
    const ModelId m("large-v3");
    // The texts are made while the table is built, which lets errors of many types share one list.
    // Where a factory takes two numbers of the same type, such as 5000 needed and 1000 free,
    // different values reveal a swap.
    const struct {
        std::string shown;
        const char* expected;
    } cases[] = {
        {to_string(StoreError::unavailable("the database is locked")), "the database is locked"},
        {to_string(StoreError::no_such_device(DeviceId("ws-9"))), "no device ws-9"},
        {to_string(TokenError::rejected()), "the token was not accepted"},
        {to_string(TokenError::unavailable("no key")), "no key"},
        {to_string(AdminPasswordError::already_claimed()),
         "this server already has an administrator password"},
        {to_string(AdminPasswordError::wrong_password()), "that is not the current password"},
        {to_string(AdminPasswordError::unusable("too short")), "too short"},
        {to_string(AdminPasswordError::unavailable("store down")), "store down"},
        {to_string(ProvisionError::not_in_catalogue(m)),
         "no model large-v3 in this server's catalogue"},
        {to_string(ProvisionError::not_supported()), "this server does not download models"},
        {to_string(ProvisionError::network("timed out")), "the download failed: timed out"},
        {to_string(ProvisionError::checksum(m)), "large-v3 does not match its checksum"},
        {to_string(ProvisionError::not_enough_disk_space(5000, 1000, "/srv/models")),
         "5000 bytes are needed and 1000 are free on /srv/models"},
        {to_string(ProvisionError::io("disk full")), "disk full"},
        {to_string(ProvisionError::cancelled()), "cancelled"},
        {to_string(TranscribeError::no_engine(m)), "no engine can run model large-v3"},
        {to_string(TranscribeError::not_installed(m)), "model large-v3 is not installed"},
        {to_string(TranscribeError::not_offered(m)),
         "model large-v3 is not offered to workstations by this server"},
        {to_string(TranscribeError::load_failed(m, "out of memory")),
         "loading model large-v3 failed: out of memory"},
        {to_string(TranscribeError::decode_failed("runtime error -3")),
         "decoding failed: runtime error -3"},
        {to_string(TranscribeError::cancelled()), "cancelled"},
        {to_string(TranscribeError::too_long(3601s, 3600s)),
         "audio is 3601s, longer than the 3600s this server accepts"},
        {to_string(TranscribeError::not_admitted(AdmissionError::queue_full(500ms, 2, 2))),
         "not admitted: QueueFull { retry_after: 500ms, depth: 2, capacity: 2 }"},
        {to_string(TranscribeError::not_admitted(AdmissionError::too_late(PaceHint::Behind))),
         "not admitted: TooLate { pace: Behind }"},
        {to_string(TranscribeError::not_admitted(AdmissionError::draining())),
         "not admitted: Draining"},
        {to_string(TranscribeError::not_admitted(AdmissionError::cancelled())),
         "not admitted: Cancelled"},
        {to_string(InstructError::no_runtime()), "no instruct runtime is available on this server"},
        {to_string(InstructError::not_installed(ModelId("qwen"))), "model qwen is not installed"},
        {to_string(InstructError::start_failed("exit 1")),
         "the instruct model could not be started: exit 1"},
        {to_string(InstructError::context_too_small(9000, 8192)),
         "the request needs 9000 tokens of context and 8192 are available"},
        {to_string(InstructError::failed("HTTP 500")), "the instruct model failed: HTTP 500"},
        {to_string(InstructError::no_device("gpu-3")),
         "this instruct runtime has no device matching gpu-3"},
        {to_string(EnrolError::from_store(StoreError::unavailable("locked"))), "locked"},
        {to_string(EnrolError::wrong_code()), "that is not this server's enrolment code"},
        {to_string(EnrolError::no_administrator()),
         "this server has no administrator yet; ask whoever looks after it to set its admin "
         "password"},
        {to_string(EnrolError::revoked()), "this workstation has been revoked"},
        {to_string(AuthenticateError::from_store(StoreError::no_such_device(DeviceId("x")))),
         "no device x"},
        {to_string(AuthenticateError::not_recognised()), "the workstation was not recognised"},
        {to_string(AuthenticateError::from_token(TokenError::rejected())),
         "the token was not accepted"},
        {to_string(CurateError::no_such_model(m)), "no model on this server is called large-v3"},
        {to_string(CurateError::only_offered_model()),
         "this is the only model workstations can still transcribe with; install or offer another "
         "one first"},
        {to_string(CurateError::policy("read-only")), "read-only"},
    };
    // The rows need no label, because a failure prints both texts and they show which error is
    // meant.
    for (const auto& c : cases) {
        EXPECT_EQ(c.shown, c.expected);
    }
}

// The id of a missing device comes from whoever asked, so it is cut like every echoed value.
TEST(Errors, AMissingDevicesIdIsCut) {
    // The first 256 bytes stay, followed by a note with the original size, 300, not the 44 bytes
    // removed.
    EXPECT_EQ(to_string(StoreError::no_such_device(DeviceId(std::string(300, 'd')))),
              "no device " + std::string(256, 'd') + "... (cut from 300 bytes)");
}

// A kind without data prints as its bare name, one with a single value puts it in parentheses, and
// one with several prints named fields in braces. Texts are quoted and ids keep their type name,
// so an id cannot be mistaken for a plain text. Durations choose their unit: 1500ms prints as
// 1.5s, while 500ms in the table above stays in milliseconds.
TEST(Errors, DebugForms) {
    const struct {
        std::string shown;
        const char* expected;
    } cases[] = {
        {debug(StoreError::unavailable("x")), "Unavailable(\"x\")"},
        {debug(StoreError::no_such_device(DeviceId("d"))), "NoSuchDevice(DeviceId(\"d\"))"},
        {debug(TokenError::rejected()), "Rejected"},
        {debug(AdminPasswordError::wrong_password()), "WrongPassword"},
        {debug(ProvisionError::not_enough_disk_space(5000, 1000, "/srv/models")),
         "NotEnoughDiskSpace { needed: 5000, available: 1000, root: \"/srv/models\" }"},
        {debug(ProvisionError::checksum(ModelId("m"))), "Checksum(ModelId(\"m\"))"},
        {debug(AdmissionError::queue_full(1500ms, 8, 8)),
         "QueueFull { retry_after: 1.5s, depth: 8, capacity: 8 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.shown, c.expected);
    }
}

// The minimum counts characters and the maximum counts bytes, with the minimum checked first. The
// last row shows the order: 11 letters and 300 bytes of 0x80 make 311 bytes, but 0x80 is a UTF-8
// continuation byte and starts no character. The count stays at 11, and the password is reported
// as too short rather than too long.
TEST(Errors, PasswordRulesCountCharactersThenBytes) {
    // Written as escapes, so the bytes do not depend on the encoding of the source: one lead byte
    // and three continuation bytes.
    const std::string four_byte = "\xF0\x9F\x94\x91";  // one character, four bytes
    std::string twelve_wide;
    // The string constructor repeats a single char, not a sequence, hence the loop. The result has
    // 12 characters in 48 bytes and just meets the minimum.
    for (int i = 0; i < 12; ++i) {
        twelve_wide += four_byte;
    }
    // The complete texts are compared, so a change of wording or limit in the domain has to be
    // repeated here.
    const std::string too_short = "an administrator password has to be at least 12 characters long";
    const std::string too_long = "an administrator password has to be shorter than 256 bytes";
    const struct {
        std::string password;
        // Empty when the password is to be accepted.
        std::optional<std::string> reason;
    } cases[] = {
        {"abcdefghijk", too_short},
        {"abcdefghijkl", std::nullopt},
        {twelve_wide, std::nullopt},
        {std::string(256, 'a'), std::nullopt},
        {std::string(257, 'a'), too_long},
        {std::string(11, 'a') + std::string(300, '\x80'), too_short},
    };
    for (const auto& c : cases) {
        // The result is the error, not the success: an empty optional means that the password
        // passed.
        const auto result = check_password_rules(c.password);
        if (c.reason) {
            // Fatal because the next lines dereference the result. The size printed on failure is
            // enough to find the row, as the sizes are 11, 12, 48, 256, 257 and 311.
            ASSERT_TRUE(result.has_value()) << c.password.size();
            // A password that breaks a rule is Unusable, a different kind from the wrong password
            // given for an existing account, and its text is the bare reason with nothing added.
            EXPECT_EQ(result->kind, AdminPasswordError::Kind::Unusable);
            EXPECT_EQ(to_string(*result), *c.reason);
        } else {
            EXPECT_FALSE(result.has_value()) << c.password.size();
        }
    }
}

}  // namespace
