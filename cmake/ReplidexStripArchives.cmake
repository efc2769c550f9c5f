# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the installed files before it
# builds the packages: the static libraries lose their debug information, as
# in Debian's own -dev packages (cpack splits that of the tool into the
# dbgsym package itself, but leaves archives alone).
file(GLOB_RECURSE _archives LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a")
foreach(a ${_archives})
  execute_process(COMMAND "${CPACK_REPLIDEX_STRIP}" --strip-debug --remove-section=.comment --remove-section=.note
                          --enable-deterministic-archives "${a}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot strip ${a}")
  endif()
endforeach()
