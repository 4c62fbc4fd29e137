#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/sync/channel.hpp"
#include "domain/sensitive.hpp"

namespace velmarin::app {

// The first 10 bytes of the SHA-256 of a certificate's DER bytes.
using CertificatePin = std::array<std::uint8_t, 10>;
using PairingProof = std::array<std::uint8_t, 32>;

// The most wrong proofs one window takes, whatever its opener asks: each is a guess at one code of
// 10,000, so a stranger has one chance in 2,000 a window.
inline constexpr std::uint32_t kMostAttempts = 5;

enum class PairingRole : std::uint8_t { Joiner = 1, Host = 2 };

// Everything one pairing exchange binds its proofs to.
struct PairingTranscript {
    std::string window_id;
    std::vector<std::uint8_t> client_nonce;
    std::vector<std::uint8_t> server_nonce;
    CertificatePin host_pin{};
    CertificatePin joiner_pin{};
};

// A workstation that has just paired, as this workstation's client records it.
struct PeerPaired {
    std::string peer_id;
    std::string name;
    std::string hostname;
    std::string address;
    std::uint32_t peer_port = 0;
    std::string cert_pem;
    CertificatePin cert_pin{};
    domain::Sensitive outbound_token;  // presented when this workstation calls the peer
    domain::Sensitive inbound_token;   // presented when the peer calls this workstation
    domain::Sensitive envelope_key;    // 32 bytes

    friend bool operator==(const PeerPaired&, const PeerPaired&) = default;
};

enum class CloseReason : std::uint8_t { Expired = 0, Attempts = 1, Paired = 2, Closed = 3 };

// "expired", "attempts", "paired" or "closed": what the client reads.
std::string_view to_string(CloseReason reason);

// What a pairing window tells whoever opened it.
struct WindowSignal {
    struct Opened {
        friend bool operator==(const Opened&, const Opened&) = default;
    };
    struct AttemptFailed {
        std::uint32_t used = 0;
        std::uint32_t left = 0;
        friend bool operator==(const AttemptFailed&, const AttemptFailed&) = default;
    };
    struct Paired {
        PeerPaired peer;
        friend bool operator==(const Paired&, const Paired&) = default;
    };
    struct Closed {
        CloseReason reason = CloseReason::Closed;
        friend bool operator==(const Closed&, const Closed&) = default;
    };

    std::variant<Opened, AttemptFailed, Paired, Closed> kind;

    friend bool operator==(const WindowSignal&, const WindowSignal&) = default;
};

// One opening of the window. The client's window id may be reused; this never is, so a task or
// an exchange can aim at the window it started with and at no later one.
struct WindowTicket {
    std::uint64_t serial = 0;
    friend bool operator==(const WindowTicket&, const WindowTicket&) = default;
};

struct OpenedWindow {
    WindowTicket ticket;
    ChannelReceiver<WindowSignal> signals;  // begins with Opened
};

struct ProofCheck {
    struct Accepted {
        WindowTicket window;  // the window that accepted the proof
        PairingProof host_proof{};
    };
    struct WrongCode {
        std::uint32_t used = 0;
        std::uint32_t left = 0;
    };
    struct NotOffering {};
    struct OtherWindow {};
    // The joiner's address, or its /64 when `network`, has offered as many wrong proofs lately as
    // it may: the proof is not looked at, and the window counts nothing.
    struct Spent {
        bool network = false;
    };

    std::variant<Accepted, WrongCode, NotOffering, OtherWindow, Spent> result;
};

// The one pairing window of this workstation: the code read out aloud, its public id, its
// deadline and its count of wrong attempts; and, beyond any one window, the wrong proofs each
// joiner's address and /64 offered lately. Sends to the opener never wait.
class PairingWindow {
  public:
    virtual ~PairingWindow() = default;

    // Closes any open window with reason closed first. A max of 0 counts as 1, and one past
    // kMostAttempts as kMostAttempts.
    virtual OpenedWindow open(domain::Sensitive code, std::string window_id,
                              std::chrono::seconds time_to_live, std::uint32_t max_attempts) = 0;
    // Closes whatever window is open.
    virtual void close(CloseReason reason) = 0;
    // Closes that window only; false when it has already closed or been replaced.
    virtual bool close(WindowTicket window, CloseReason reason) = 0;
    virtual std::optional<std::string> current_id() = 0;
    // `address` is the joiner's IP address, whose wrong proofs (and its /64's) are counted.
    virtual ProofCheck check_proof(std::string_view window_id, const PairingTranscript& transcript,
                                   std::span<const std::uint8_t> proof,
                                   const std::string& address) = 0;
    // To the open window, if any.
    virtual void report(WindowSignal signal) = 0;
    // Paired and then Closed paired to that window, in one step; false (nothing sent) when it has
    // already closed or been replaced, or when its opener no longer listens.
    virtual bool report_paired(WindowTicket window, PeerPaired peer) = 0;
};

}  // namespace velmarin::app
