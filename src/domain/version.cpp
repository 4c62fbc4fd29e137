#include "domain/version.hpp"
