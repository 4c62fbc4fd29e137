#pragma once

#include <array>
#include <string_view>

namespace velmarin::infra {

// The newest schema this build knows: server.db's user_version once it is up to date.
inline constexpr int kSchemaVersion = 5;

// The script that raises the schema from version N - 1 to N is kSchemaScripts[N - 1]. Each runs
// once in a database's life, so none says IF NOT EXISTS.
extern const std::array<std::string_view, kSchemaVersion> kSchemaScripts;

}  // namespace velmarin::infra
