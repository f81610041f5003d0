# The audit convertor. Its syscall and open-flag tables are generated at build time from the
# system headers (<asm/unistd.h>, <fcntl.h>, and <asm/unistd_32.h> for the 32-bit interface of an
# x86_64 build) by the same compiler that builds the module.
set(ORVIK_AUDIT_TABLES ${CMAKE_CURRENT_BINARY_DIR}/audit_tables)
separate_arguments(ORVIK_AUDIT_CFLAGS UNIX_COMMAND "${CMAKE_C_FLAGS}")
add_custom_command(
  OUTPUT ${ORVIK_AUDIT_TABLES}/audit_syscalls.inc ${ORVIK_AUDIT_TABLES}/audit_open_flags.inc
         ${ORVIK_AUDIT_TABLES}/audit_compat_syscalls.inc
  COMMAND ${Python_EXECUTABLE} ${NATIVE}/audit_convertor/gen_audit_tables.py ${ORVIK_AUDIT_TABLES}
          ${CMAKE_C_COMPILER} ${ORVIK_AUDIT_CFLAGS}
  DEPENDS ${NATIVE}/audit_convertor/gen_audit_tables.py
  COMMENT "Generating the audit convertor's tables from the system headers"
  VERBATIM)

Python_add_library(mod_orvik_audit_convertor MODULE WITH_SOABI
  ${NATIVE}/audit_convertor/audit_convertor.cpp
  ${ORVIK_AUDIT_TABLES}/audit_syscalls.inc
  ${ORVIK_AUDIT_TABLES}/audit_open_flags.inc
  ${ORVIK_AUDIT_TABLES}/audit_compat_syscalls.inc)
target_include_directories(mod_orvik_audit_convertor PRIVATE ${NATIVE} ${ORVIK_AUDIT_TABLES})
install(TARGETS mod_orvik_audit_convertor DESTINATION syslog_ng_mod_orvik/config)
