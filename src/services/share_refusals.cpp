#include "services/share_refusals.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace velmarin::services {

namespace {

using Key = std::tuple<std::string, std::string, std::string>;

struct Entry {
    std::string sentence;
    ShareRefusals::Clock::time_point until{};
    ShareRefusals::Clock::time_point refused_at{};
    std::chrono::milliseconds back_off{0};
    // A call past the back-off went on to the service, whose answer is due by `trying_until`;
    // `try_serial` tells it from a later one.
    bool trying = false;
    ShareRefusals::Clock::time_point trying_until{};
    std::uint64_t try_serial = 0;
};

struct Table {
    std::mutex mutex;
    std::map<Key, Entry, std::less<>> entries;
    std::uint64_t last_try = 0;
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

std::tuple<std::string_view, std::string_view, std::string_view> key_of(
    const ShareRefusals::About& about) {
    return {about.subject, about.method, about.recipient};
}

}  // namespace

ShareRefusals::Try::Try(Try&& other) noexcept
    : key_(std::move(other.key_)), serial_(std::exchange(other.serial_, 0)) {}

ShareRefusals::Try& ShareRefusals::Try::operator=(Try&& other) noexcept {
    if (this != &other) {
        end();
        key_ = std::move(other.key_);
        serial_ = std::exchange(other.serial_, 0);
    }
    return *this;
}

ShareRefusals::Try::~Try() {
    end();
}

void ShareRefusals::Try::end() {
    if (serial_ == 0) {
        return;
    }
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    // Ended without a verdict: the next call goes on. After a verdict the entry is gone, or its
    // try is over already.
    if (const auto found = refusals.entries.find(key_); found != refusals.entries.end() &&
                                                        found->second.trying &&
                                                        found->second.try_serial == serial_) {
        found->second.trying = false;
    }
    serial_ = 0;
}

void ShareRefusals::refused(const About& about, std::string sentence, Clock::time_point now) {
#ifdef VELMARIN_TEST_HOOKS
    if (noted_none()) {
        return;
    }
#endif
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    auto found = refusals.entries.find(key_of(about));
    if (found == refusals.entries.end()) {
        if (refusals.entries.size() >= kRemembered) {
            refusals.entries.erase(std::ranges::min_element(
                refusals.entries, {}, [](const auto& e) { return e.second.refused_at; }));
        }
        found = refusals.entries.emplace(Key(about.subject, about.method, about.recipient), Entry{})
                    .first;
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

void ShareRefusals::served(const About& about) {
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    if (const auto found = refusals.entries.find(key_of(about)); found != refusals.entries.end()) {
        refusals.entries.erase(found);
    }
}

void ShareRefusals::lift(std::string_view subject, std::string_view recipient) {
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    std::erase_if(refusals.entries, [&](const auto& entry) {
        return std::get<0>(entry.first) == subject && std::get<2>(entry.first) == recipient;
    });
}

ShareRefusals::Asked ShareRefusals::ask(const About& about, Clock::time_point now) {
    auto& refusals = table();
    std::lock_guard lock(refusals.mutex);
    const auto found = refusals.entries.find(key_of(about));
    if (found == refusals.entries.end()) {
        return {};
    }
    auto& entry = found->second;
    if (now < entry.until) {
        return {.standing = Standing{.sentence = entry.sentence, .until = entry.until}};
    }
    // Past its back-off one call goes on to the service, and those that come while it is under
    // way wait a back-off more: a client asking on several threads at once sends one message in
    // full, not one a thread.
    if (!entry.trying || now >= entry.trying_until) {
        entry.trying = true;
        entry.trying_until = now + entry.back_off;
        entry.try_serial = ++refusals.last_try;
        return {.going_on = Try(found->first, entry.try_serial)};
    }
    return {.standing = Standing{.sentence = entry.sentence, .until = entry.trying_until}};
}

}  // namespace velmarin::services
