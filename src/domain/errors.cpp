/*
 * Turns the domain's error values into text. The to_string functions give a sentence for people,
 * while the debug functions give the kind's name with its fields, in the form Name(value) or Name
 * { field: value }. Each picks its wording by the error's kind and reads just the fields that
 * wording needs. Errors that wrap another one pass it to that error's own function, so its wording
 * is kept in one place. The password check at the end produces an AdminPasswordError instead of
 * printing one.
 */
#include "domain/errors.hpp"

#include "domain/text_forms.hpp"

namespace velmarin::domain {

namespace {

// Builds the Name(value) form. The inner text is inserted as it stands, so callers quote free text
// with debug_quoted first.
std::string paren(std::string_view name, const std::string& inner) {
    return std::string(name) + "(" + inner + ")";
}

}  // namespace

// An Unavailable error carries its whole message in text, so nothing is added to it; for
// NoSuchDevice the sentence is built here from the device id.
std::string to_string(const StoreError& error) {
    switch (error.kind) {
        case StoreError::Kind::Unavailable:
            return error.text;
        case StoreError::Kind::NoSuchDevice:
            return "no device " + echo(show_id(error.device));
    }
    // Reached only if kind holds a value outside its enumerators; the same closing return ends the
    // other switches here, and gives empty text rather than running off the end of the function.
    return {};
}

std::string debug(const StoreError& error) {
    switch (error.kind) {
        case StoreError::Kind::Unavailable:
            return paren("Unavailable", debug_quoted(error.text));
        case StoreError::Kind::NoSuchDevice:
            return paren("NoSuchDevice", debug(error.device));
    }
    return {};
}

// There is no switch here: a kind other than Rejected is shown through its text.
std::string to_string(const TokenError& error) {
    return error.kind == TokenError::Kind::Rejected ? "the token was not accepted" : error.text;
}

// Rejected stands alone because it has no detail to show, whereas other kinds print their text
// under the name Unavailable.
std::string debug(const TokenError& error) {
    return error.kind == TokenError::Kind::Rejected
               ? "Rejected"
               : paren("Unavailable", debug_quoted(error.text));
}

std::string to_string(const AdminPasswordError& error) {
    switch (error.kind) {
        case AdminPasswordError::Kind::AlreadyClaimed:
            return "this server already has an administrator password";
        case AdminPasswordError::Kind::WrongPassword:
            return "that is not the current password";
        // These three kinds show their text unchanged, so whoever creates such an error has to
        // supply a complete sentence.
        case AdminPasswordError::Kind::Unusable:
        case AdminPasswordError::Kind::Unavailable:
        case AdminPasswordError::Kind::Busy:
            return error.text;
    }
    return {};
}

// Unlike to_string, this keeps Unusable, Unavailable and Busy apart even when their texts are
// equal.
std::string debug(const AdminPasswordError& error) {
    switch (error.kind) {
        case AdminPasswordError::Kind::AlreadyClaimed:
            return "AlreadyClaimed";
        case AdminPasswordError::Kind::WrongPassword:
            return "WrongPassword";
        case AdminPasswordError::Kind::Unusable:
            return paren("Unusable", debug_quoted(error.text));
        case AdminPasswordError::Kind::Unavailable:
            return paren("Unavailable", debug_quoted(error.text));
        case AdminPasswordError::Kind::Busy:
            return paren("Busy", debug_quoted(error.text));
    }
    return {};
}

// The model id is read for NotInCatalogue and Checksum only, and the sizes and root for
// NotEnoughDiskSpace only; other kinds may leave those fields unset without changing the message.
std::string to_string(const ProvisionError& error) {
    switch (error.kind) {
        case ProvisionError::Kind::NotInCatalogue:
            return "no model " + show_id(error.model) + " in this server's catalogue";
        case ProvisionError::Kind::NotSupported:
            return "this server does not download models";
        case ProvisionError::Kind::Network:
            return "the download failed: " + error.text;
        case ProvisionError::Kind::Checksum:
            return show_id(error.model) + " does not match its checksum";
        // Sizes are printed as plain byte counts without scaling: needed 3000 and available 1000
        // on /srv give "3000 bytes are needed and 1000 are free on /srv".
        case ProvisionError::Kind::NotEnoughDiskSpace:
            return std::to_string(error.needed) + " bytes are needed and " +
                   std::to_string(error.available) + " are free on " + error.root.string();
        case ProvisionError::Kind::Io:
            return error.text;
        case ProvisionError::Kind::Cancelled:
            return "cancelled";
        case ProvisionError::Kind::Unavailable:
            return error.text;
    }
    return {};
}

std::string debug(const ProvisionError& error) {
    switch (error.kind) {
        case ProvisionError::Kind::NotInCatalogue:
            return paren("NotInCatalogue", debug(error.model));
        case ProvisionError::Kind::NotSupported:
            return "NotSupported";
        case ProvisionError::Kind::Network:
            return paren("Network", debug_quoted(error.text));
        case ProvisionError::Kind::Checksum:
            return paren("Checksum", debug(error.model));
        // This kind has several fields, so it uses the braced form with names, and the path goes
        // through debug_quoted like other free text.
        case ProvisionError::Kind::NotEnoughDiskSpace:
            return "NotEnoughDiskSpace { needed: " + std::to_string(error.needed) +
                   ", available: " + std::to_string(error.available) +
                   ", root: " + debug_quoted(error.root.string()) + " }";
        case ProvisionError::Kind::Io:
            return paren("Io", debug_quoted(error.text));
        case ProvisionError::Kind::Cancelled:
            return "Cancelled";
        case ProvisionError::Kind::Unavailable:
            return paren("Unavailable", debug_quoted(error.text));
    }
    return {};
}

// Returns views of string literals, which live as long as the program, so callers may keep the
// result without copying it.
std::string_view debug(PaceHint pace) {
    switch (pace) {
        case PaceHint::KeepingUp:
            return "KeepingUp";
        case PaceHint::CommittedOnly:
            return "CommittedOnly";
        case PaceHint::Behind:
            return "Behind";
    }
    return {};
}

// The debug form also reaches readers of to_string, because a TranscribeError of kind NotAdmitted
// embeds it; changing a name here changes that message too.
std::string debug(const AdmissionError& error) {
    switch (error.kind) {
        case AdmissionError::Kind::QueueFull:
            return "QueueFull { retry_after: " + duration_debug(error.retry_after) +
                   ", depth: " + std::to_string(error.depth) +
                   ", capacity: " + std::to_string(error.capacity) + " }";
        case AdmissionError::Kind::TooLate:
            // The view has to become a std::string first, since the + operators used here do not
            // join a string with a string_view.
            return "TooLate { pace: " + std::string(debug(error.pace)) + " }";
        case AdmissionError::Kind::Cancelled:
            return "Cancelled";
        case AdmissionError::Kind::Draining:
            return "Draining";
    }
    return {};
}

// The kinds about a model name it by id, and those with an underlying failure append cause after a
// colon, so an empty cause leaves the sentence ending in ": ".
std::string to_string(const TranscribeError& error) {
    switch (error.kind) {
        case TranscribeError::Kind::NoEngine:
            return "no engine can run model " + show_id(error.model);
        case TranscribeError::Kind::NotInstalled:
            return "model " + show_id(error.model) + " is not installed";
        case TranscribeError::Kind::NotOffered:
            return "model " + show_id(error.model) +
                   " is not offered to workstations by this server";
        case TranscribeError::Kind::LoadFailed:
            return "loading model " + show_id(error.model) + " failed: " + error.cause;
        case TranscribeError::Kind::DecodeFailed:
            return "decoding failed: " + error.cause;
        case TranscribeError::Kind::Cancelled:
            return "cancelled";
        // Both durations go through the same formatter, so the actual length and the limit can be
        // compared directly in the message.
        case TranscribeError::Kind::TooLong:
            return "audio is " + duration_debug(error.length) + ", longer than the " +
                   duration_debug(error.max) + " this server accepts";
        // A refused admission is shown in its debug form, for example "not admitted: Draining".
        case TranscribeError::Kind::NotAdmitted:
            return "not admitted: " + debug(error.admission);
        case TranscribeError::Kind::ListingFailed:
            return "the model directory could not be listed: " + error.cause;
    }
    return {};
}

// The text field plays a different part by kind: a cause after a colon for StartFailed and Failed,
// the device sought for NoDevice, and the whole message for Unavailable.
std::string to_string(const InstructError& error) {
    switch (error.kind) {
        case InstructError::Kind::NoRuntime:
            return "no instruct runtime is available on this server";
        case InstructError::Kind::NotInstalled:
            return "model " + show_id(error.model) + " is not installed";
        case InstructError::Kind::StartFailed:
            return "the instruct model could not be started: " + error.text;
        // Both numbers are counts of tokens, not bytes: needed 5000 and available 4096 read "the
        // request needs 5000 tokens of context and 4096 are available".
        case InstructError::Kind::ContextTooSmall:
            return "the request needs " + std::to_string(error.needed) + " tokens of context and " +
                   std::to_string(error.available) + " are available";
        case InstructError::Kind::Failed:
            return "the instruct model failed: " + error.text;
        case InstructError::Kind::NoDevice:
            return "this instruct runtime has no device matching " + error.text;
        case InstructError::Kind::Unavailable:
            return error.text;
    }
    return {};
}

std::string to_string(const EnrolError& error) {
    switch (error.kind) {
        // The wrapped StoreError supplies the entire sentence, with no prefix to say that
        // enrolment was the step that failed.
        case EnrolError::Kind::Store:
            return to_string(error.store);
        case EnrolError::Kind::WrongCode:
            return "that is not this server's enrolment code";
        case EnrolError::Kind::NoAdministrator:
            return "this server has no administrator yet; ask whoever looks after it to set its "
                   "admin password";
        case EnrolError::Kind::Revoked:
            return "this workstation has been revoked";
    }
    return {};
}

// Store and Token hand over to the to_string of the error they wrap; the matching member must be
// filled in for the kind that is set.
std::string to_string(const AuthenticateError& error) {
    switch (error.kind) {
        case AuthenticateError::Kind::Store:
            return to_string(error.store);
        case AuthenticateError::Kind::NotRecognised:
            return "the workstation was not recognised";
        case AuthenticateError::Kind::Token:
            return to_string(error.token);
    }
    return {};
}

std::string to_string(const CurateError& error) {
    switch (error.kind) {
        case CurateError::Kind::NoSuchModel:
            return "no model on this server is called " + show_id(error.model);
        case CurateError::Kind::OnlyOfferedModel:
            return "this is the only model workstations can still transcribe with; install or "
                   "offer another one "
                   "first";
        // Policy and Unavailable differ only in kind; their text is the complete message, so
        // callers that must tell them apart have to look at kind.
        case CurateError::Kind::Policy:
        case CurateError::Kind::Unavailable:
            return error.text;
    }
    return {};
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "né" is the
// bytes 6E C3 A9 and counts as 2. The encoding is not validated, and a combining accent counts
// separately from its letter.
std::size_t count_scalar_values(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Returns nothing when the password passes. The minimum is tested first, so a text that breaks
// both rules is reported as too short.
std::optional<AdminPasswordError> check_password_rules(std::string_view password) {
    // The minimum counts characters, so accented letters do not make a short password pass by
    // taking more bytes.
    if (count_scalar_values(password) < kPasswordMinChars) {
        return AdminPasswordError::unusable("an administrator password has to be at least " +
                                            std::to_string(kPasswordMinChars) + " characters long");
    }
    // The maximum is in bytes, so text outside ASCII reaches it with fewer characters.
    if (password.size() > kPasswordMaxBytes) {
        return AdminPasswordError::unusable("an administrator password has to be shorter than " +
                                            std::to_string(kPasswordMaxBytes) + " bytes");
    }
    return std::nullopt;
}

}  // namespace velmarin::domain
