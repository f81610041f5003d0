// placeholder until the catalogue lands
#include "pyref.hpp"
