#pragma once

#include <cstdint>
#include <vector>

#include "app/port/model_catalogue.hpp"
#include "server/startup.hpp"

namespace velmarin::server {

// The start-up steps that choose which adapter stands behind each port, in the order they run.
// Which adapter serves a port is decided here and nowhere else; a sidecar, having no store, gets
// the fixed objects where a practice server keeps state.

// The largest size among the catalogue's speech models; 0 when it has none.
std::uint64_t largest_speech_model_bytes(const app::ModelCatalogue& catalogue);

// Step 6: the longest audio, the model directory, the built-in catalogue and its largest
// speech model.
void settle_start_facts(Startup& start);

// Within step 6: the catalogue entries. A build with test hooks takes them from the JSON file named
// by VELMARIN_TEST_CATALOGUE when it is set, with a warning; a file that is not a catalogue throws
// a StartupError.
std::vector<app::CatalogueEntry> catalogue_entries();

// Step 11: the withheld models, the model files and what workstations are offered.
void wire_model_ports(Startup& start);

// Step 12: what interrupted transfers left in the model directory is deleted, whatever the
// download options.
void sweep_interrupted_transfers(const Startup& start);

// Step 13: where models come from (an offline bundle, nowhere, or the network), the two
// model use cases, the background installs and the curation over them.
void wire_model_provisioning(Startup& start);

// Within step 15 (the card arrangement): the card options of the command line and the card settings
// over them, kept in the store on a practice server. Throws a StartupError for a card option that
// names no card.
void wire_card_settings(Startup& start);

// Step 20, practice server only: the device registry, the audit log, enrolment and the
// relay's tables over the store. A sidecar has none of them.
void wire_store_ports(Startup& start);

// Step 19: the health report.
void wire_health_report(Startup& start);

// Step 18: who may call. A practice server verifies the access tokens its deployment signs (an
// unusable signing key ends start-up); a sidecar trusts the one token its desktop application
// handed it.
void wire_token_authority(Startup& start);

}  // namespace velmarin::server
