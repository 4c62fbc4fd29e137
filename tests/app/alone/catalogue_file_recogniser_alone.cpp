// Compiles the header on its own: it must include everything it uses.
#include "app/catalogue_file_recogniser.hpp"
