#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/sensitive.hpp"

namespace velmarin::infra {

// The certificate and key this workstation shares on, as PEM texts.
struct PeerIdentity {
    std::string certificate_pem;
    domain::Sensitive key_pem;
};

// The DNS name for a machine name: ASCII letters lower-cased, digits kept, every other character
// (a non-ASCII one too) one "-", outer "-" removed; "velmarin-peer" when nothing is left.
std::string peer_dns_name(std::string_view machine_name);

// A new P-256 key and a self-signed certificate for it: CN the machine name unchanged, O
// "Velmarin", names the DNS name then 127.0.0.1, valid from 2020-01-01 for 3650 days past now.
// The error reads "<stage>: <cause>".
std::expected<PeerIdentity, std::string> make_peer_identity(std::string_view machine_name);

}  // namespace velmarin::infra
