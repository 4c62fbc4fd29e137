// Compiles the header on its own: it must include everything it uses.
#include "app/port/pairing_window.hpp"
