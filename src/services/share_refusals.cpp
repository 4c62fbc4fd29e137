#include "services/share_refusals.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace velmarin::services {

namespace {

struct Entry {
    std::string subject;
    std::string sentence;
    ShareRefusals::Clock::time_point until{};
    ShareRefusals::Clock::time_point refused_at{};
    std::chrono::milliseconds back_off{0};
    // A call past the back-off went on to the service, whose answer is due by `trying_until`.
    bool trying = false;
    ShareRefusals::Clock::time_point trying_until{};
};

struct Table {
    std::mutex mutex;
    // By key_of(subject, method).
    std::map<std::string, Entry, std::less<>> entries;
};

Table& table() {
    static Table instance;
    return instance;
}

#ifdef VELMARIN_TEST_HOOKS
// The bench measures the server without the back-off beside the server with it, in one run.
bool noted_none() {
    static const bool none = std::getenv("VELMARIN_TEST_NO_SHARE_BACK_OFF") != nullptr;
    return none;
}
#endif

std::string key_of(std::string_view subject, std::string_view method) {
    std::string key(subject);
    key += ' ';
    key += method;
    return key;
}

}  // namespace

void ShareRefusals::refused(std::string_view subject, std::string_view method, std::string sentence,
                            Clock::time_point now) {
#ifdef VELMARIN_TEST_HOOKS
    if (noted_none()) {
        return;
    }
#endif
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    auto key = key_of(subject, method);
    auto found = refusals.entries.find(key);
    if (found == refusals.entries.end()) {
        if (refusals.entries.size() >= kRemembered) {
            refusals.entries.erase(std::ranges::min_element(
                refusals.entries, {}, [](const auto& e) { return e.second.refused_at; }));
        }
        found =
            refusals.entries.emplace(std::move(key), Entry{.subject = std::string(subject)}).first;
    }
    auto& entry = found->second;
    // Refused again as soon as its back-off ended: the next waits twice as long. Calls that were
    // under way together are refused within the same back-off, and a client asking again only
    // long after starts over.
    if (entry.back_off.count() == 0 || now >= entry.until + 2 * entry.back_off) {
        entry.back_off = kFirstBackOff;
    } else if (now >= entry.until) {
        entry.back_off = std::min(kLongestBackOff, entry.back_off * 2);
    }
    entry.trying = false;
    entry.sentence = std::move(sentence);
    entry.refused_at = now;
    entry.until = now + entry.back_off;
}

void ShareRefusals::served(std::string_view subject, std::string_view method) {
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    if (const auto found = refusals.entries.find(key_of(subject, method));
        found != refusals.entries.end()) {
        refusals.entries.erase(found);
    }
}

void ShareRefusals::lift(std::string_view subject) {
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    std::erase_if(refusals.entries,
                  [&](const auto& entry) { return entry.second.subject == subject; });
}

std::optional<ShareRefusals::Standing> ShareRefusals::ask(std::string_view subject,
                                                          std::string_view method,
                                                          Clock::time_point now) {
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    const auto found = refusals.entries.find(key_of(subject, method));
    if (found == refusals.entries.end()) {
        return std::nullopt;
    }
    auto& entry = found->second;
    if (now < entry.until) {
        return Standing{.sentence = entry.sentence, .until = entry.until};
    }
    // Past its back-off one call goes on to the service, and those that come while it is under
    // way wait a back-off more: a client asking on several threads at once sends one message in
    // full, not one a thread.
    if (!entry.trying || now >= entry.trying_until) {
        entry.trying = true;
        entry.trying_until = now + entry.back_off;
        return std::nullopt;
    }
    return Standing{.sentence = entry.sentence, .until = entry.trying_until};
}

}  // namespace velmarin::services
