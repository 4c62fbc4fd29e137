/*
 * Turns bearer tokens into the party they belong to, remembering answers by SHA-256 digest in two
 * pools, one for accepted tokens and one for refused. A caller asks the cache first and, when the
 * outer result is empty, runs the check, which files the answer in one pool and removes it from
 * the other, so no digest sits in both. Each pool pairs a list ordered by use with an index of
 * iterators into it, and the two must change together. Nothing here locks, so calls have to come
 * from one thread.
 */
#include "server/front_door/token_cache.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "app/port/identity.hpp"

namespace velmarin::server {

// Without an authority the result is an empty function, which the cache treats as refusing every
// token.
TokenCheck check_with(std::shared_ptr<app::TokenAuthority> authority) {
    if (!authority) {
        return {};
    }
    // The closure shares ownership of the authority, so the authority lives as long as any copy of
    // the check does.
    return [authority = std::move(authority)](std::string_view token) -> std::optional<TokenOwner> {
        auto bearer = authority->verify_bearer(token);
        if (!bearer) {
            return std::nullopt;
        }
        return TokenOwner{.subject = bearer->subject.to_text(), .left = bearer->left};
    };
}

TokenForm form_with(std::shared_ptr<app::TokenAuthority> authority) {
    if (!authority) {
        return {};
    }
    return [authority = std::move(authority)](std::string_view token) {
        return authority->in_form(token);
    };
}

PartyCheck parties_with(std::shared_ptr<app::TokenAuthority> authority) {
    if (!authority) {
        return {};
    }
    return [authority = std::move(authority)](std::string_view subject) {
        const auto parsed = domain::Subject::parse(subject);
        // A subject that does not parse holds nothing, and the authority is not asked about it.
        return parsed && authority->holds(*parsed);
    };
}

std::size_t TokenCache::DigestHash::operator()(const Digest& digest) const {
    // A digest's bytes are as good as any hash of them.
    std::size_t hash = 0;
    // Copies the leading bytes, 8 where size_t has 64 bits; equality in the map still compares the
    // whole digest.
    std::memcpy(&hash, digest.data(), sizeof hash);
    return hash;
}

TokenCache::Entry* TokenCache::Pool::find(const Digest& digest) {
    const auto found = index.find(digest);
    return found == index.end() ? nullptr : &*found->second;
}

void TokenCache::Pool::touch(Entry& entry) {
    // Splicing relinks the node without moving it, so the iterators in the index and the pointer
    // the caller holds stay valid. The entry must belong to this pool, or the lookup throws.
    order.splice(order.begin(), order, index.at(entry.digest));
}

void TokenCache::Pool::erase(const Digest& digest) {
    if (const auto found = index.find(digest); found != index.end()) {
        // The list node goes first because its iterator is read from the index entry removed next.
        order.erase(found->second);
        index.erase(found);
    }
}

void TokenCache::Pool::keep(Entry entry, std::size_t capacity) {
    // Dropping an older entry for the same digest first keeps the index to one node per digest and
    // avoids evicting another entry needlessly.
    erase(entry.digest);
    while (!order.empty() && order.size() >= capacity) {
        // The index entry goes before the node, since the digest used as key lives in that node.
        index.erase(order.back().digest);
        order.pop_back();
    }
    // With a capacity of 0 the loop above has emptied the pool and nothing is stored.
    if (capacity == 0) {
        return;
    }
    order.push_front(std::move(entry));
    // The digest is read from the stored node because the parameter has been moved from.
    index.emplace(order.front().digest, order.begin());
}

TokenCache::TokenCache(TokenCheck check, Settings settings, TokenForm form)
    : check_(std::move(check)), settings_(settings), form_(std::move(form)) {}

TokenCache::Digest TokenCache::digest_of(std::string_view token) {
    Digest digest;
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    return digest;
}

std::optional<std::optional<TokenCache::Bearer>> TokenCache::cached(std::string_view token,
                                                                    Clock::time_point now) {
    if (token.size() > settings_.longest_token) {
        // This is an outer value holding an empty inner one, meaning refused; a bare nullopt would
        // mean not known and invite a check.
        return std::optional<Bearer>();
    }
    const auto digest = digest_of(token);
    if (auto* entry = accepted_.find(digest)) {
        // A token accepted before is checked again at once: only a made-up token waits for a
        // check, and a workstation's calls must not wait behind strangers' once a minute.
        if (entry->until <= now) {
            // The check may replace or erase the node behind the entry pointer, so the pointer
            // must not be used after this call.
            return check(token, digest, now);
        }
        accepted_.touch(*entry);
        return entry->bearer;
    }
    // An expired refusal falls through, so the token is judged afresh rather than refused for
    // good.
    if (auto* entry = refused_.find(digest); entry != nullptr && entry->until > now) {
        refused_.touch(*entry);
        return std::optional<Bearer>();
    }
    if (form_ && !form_(token)) {
        // Keeping the refusal spares a repeated token the form test until the entry expires or is
        // pushed out.
        refused_.keep(
            Entry{.digest = digest, .bearer = std::nullopt, .until = now + settings_.refused},
            settings_.refused_capacity);
        return std::optional<Bearer>();
    }
    return std::nullopt;
}

std::optional<TokenCache::Bearer> TokenCache::check(std::string_view token, Clock::time_point now) {
    if (token.size() > settings_.longest_token) {
        return std::nullopt;
    }
    return check(token, digest_of(token), now);
}

void TokenCache::forget(const std::string& subject) {
    // Digests are copied out first, as erasing during the loop would invalidate the iterator it
    // stands on.
    std::vector<Digest> gone;
    for (const auto& entry : accepted_.order) {
        if (entry.bearer && entry.bearer->subject == subject) {
            gone.push_back(entry.digest);
        }
    }
    for (const auto& digest : gone) {
        accepted_.erase(digest);
    }
}

std::optional<TokenCache::Bearer> TokenCache::check(std::string_view token, const Digest& digest,
                                                    Clock::time_point now) {
    const auto owner = check_ ? check_(token) : std::nullopt;
    // A remaining life of zero or less counts as refused, even though the check named an owner.
    if (owner && (!owner->left || *owner->left > Clock::duration::zero())) {
        const auto until = owner->left
                               ? now + std::chrono::duration_cast<Clock::duration>(*owner->left)
                               : Clock::time_point::max();
        Bearer bearer{.subject = owner->subject, .until = until};
        refused_.erase(digest);
        accepted_.keep(Entry{.digest = digest,
                             .bearer = bearer,
                             .until = std::min(until, now + settings_.accepted)},
                       settings_.accepted_capacity);
        return bearer;
    }
    // A token accepted before and refused now (revoked, or expired) is nobody's from now on.
    accepted_.erase(digest);
    refused_.keep(Entry{.digest = digest, .bearer = std::nullopt, .until = now + settings_.refused},
                  settings_.refused_capacity);
    return std::nullopt;
}

}  // namespace velmarin::server
