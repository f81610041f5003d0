// placeholder until the convertor lands
#include "pyref.hpp"
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "mod_orvik_audit_convertor", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
// Hands back the definition, not a module: the import machinery then creates the module from it
// (multi-phase initialisation).
PyMODINIT_FUNC PyInit_mod_orvik_audit_convertor() { return PyModuleDef_Init(&def); }
