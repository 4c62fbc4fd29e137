#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmarin::app {
class TokenAuthority;
}

namespace velmarin::server {

// Who a bearer token belongs to, by the listener's own token check: the subject's text and how
// much longer the token is accepted (none: until it is taken back), or none when it is not.
struct TokenOwner {
    std::string subject;
    std::optional<std::chrono::nanoseconds> left;
};
using TokenCheck = std::function<std::optional<TokenOwner>(std::string_view token)>;

// Whether a token is in the form the listener's authority issues, judged without the costly part
// of its check; none: any token may be.
using TokenForm = std::function<bool(std::string_view token)>;

// Whether the party `subject` still holds a credential the listener accepts, asked of a party
// whose token has no end (one taken back rather than ending, as a peer's at its unpairing);
// none: every party does.
using PartyCheck = std::function<bool(std::string_view subject)>;

// The check of a listener's token authority, its judge of a token's form, and its word on whether
// a party still holds its credential; none without one.
TokenCheck check_with(std::shared_ptr<app::TokenAuthority> authority);
TokenForm form_with(std::shared_ptr<app::TokenAuthority> authority);
PartyCheck parties_with(std::shared_ptr<app::TokenAuthority> authority);

// The gate's memory of the tokens it has checked, on its own thread. A token is checked once and
// its answer kept a while, so a workstation's calls cost the gate a lookup; the answer only says
// whose allowances a call counts against at the door, the services check every call themselves.
//
// Accepted tokens and refused ones are kept apart, each to its own bound, the least recently used
// going first: made-up tokens, however many and however fast, only ever push out other refused
// ones, never a workstation's token in use. Only a digest of each token is kept, so a long token
// costs no more than a short one, and no token is held in memory once its check is done. A token
// not in the form the listener's authority issues is refused at once, without a check: only a
// token that could be accepted costs one.
class TokenCache {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // Accepted tokens kept: a practice's workstations hold one or two each at a time, a
        // few hundred in all.
        std::size_t accepted_capacity = 4096;
        // Refused tokens kept, so that a client repeating one made-up token is not checked again.
        std::size_t refused_capacity = 4096;
        // Longer tokens are refused without a check, and not kept. The longest the listeners
        // accept is a practice server's access token, about 300 bytes (an ES256 signature over a
        // workstation's and a deployment's ids); a peer credential is 64 bytes, and a sidecar's
        // token is the few dozen bytes its workstation chose. 2 KiB is several times all of them.
        std::size_t longest_token = 2048;
        // How long an accepted token is taken as its subject's, and a refused one as nobody's:
        // short beside a token's life, so a revoked workstation soon counts as a stranger.
        std::chrono::seconds accepted{60};
        std::chrono::seconds refused{10};
    };

    // An accepted token's bearer (the party whose token it is, by its subject), and until when the
    // token is accepted: a stream that carried it counts as the subject's that long (the end of
    // time for a token taken back rather than ending; the gate learns of that with the next
    // check).
    struct Bearer {
        std::string subject;
        Clock::time_point until;

        friend bool operator==(const Bearer&, const Bearer&) = default;
    };

    explicit TokenCache(TokenCheck check) : TokenCache(std::move(check), Settings{}) {}
    TokenCache(TokenCheck check, Settings settings, TokenForm form = {});

    // The cached answer for `token`: none when it has not been checked lately (it is not cached);
    // else its bearer, or none inside when it was refused (a token longer than any the listener
    // accepts always is). A token accepted before whose answer is old is checked again at once.
    std::optional<std::optional<Bearer>> cached(std::string_view token, Clock::time_point now);
    // Checks `token` and keeps the answer.
    std::optional<Bearer> check(std::string_view token, Clock::time_point now);
    // The party `subject` holds no credential any more: its tokens kept as accepted are
    // forgotten, so each is checked again when it comes next.
    void forget(const std::string& subject);

    // Tokens kept, accepted and refused.
    std::size_t accepted() const { return accepted_.index.size(); }
    std::size_t refused() const { return refused_.index.size(); }

  private:
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const;
    };
    struct Entry {
        Digest digest;
        std::optional<Bearer> bearer;
        // Until when the answer is taken without a check.
        Clock::time_point until;
    };
    // Entries most recently used first, and where each is.
    struct Pool {
        std::list<Entry> order;
        std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash> index;

        Entry* find(const Digest& digest);
        void touch(Entry& entry);
        void erase(const Digest& digest);
        void keep(Entry entry, std::size_t capacity);
    };

    static Digest digest_of(std::string_view token);
    std::optional<Bearer> check(std::string_view token, const Digest& digest,
                                Clock::time_point now);

    TokenCheck check_;
    Settings settings_;
    TokenForm form_;
    Pool accepted_;
    Pool refused_;
};

}  // namespace velmarin::server
