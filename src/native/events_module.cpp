// placeholder until the catalogue lands
#include "pyref.hpp"
// Defines an importable module with no methods and no state, set up through multi-phase
// initialisation.
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "mod_orvik_events", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_mod_orvik_events() { return PyModuleDef_Init(&def); }
