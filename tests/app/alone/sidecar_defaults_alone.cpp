// Compiles the header on its own: it must include everything it uses.
#include "app/sidecar_defaults.hpp"
