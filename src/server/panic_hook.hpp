#pragma once

namespace velmarin::server {

// An exception nobody caught ends the process; before it does, it is counted and logged as a
// panic and the queued log lines reach the file, then the previous handler runs.
void install_panic_hook();

}  // namespace velmarin::server
