# The audit convertor.
Python_add_library(mod_orvik_audit_convertor MODULE WITH_SOABI ${NATIVE}/audit_convertor.cpp)
target_include_directories(mod_orvik_audit_convertor PRIVATE ${NATIVE})
install(TARGETS mod_orvik_audit_convertor DESTINATION syslog_ng_mod_orvik/config)
