# Runs inside CPack after the staging install has stripped the programs: the
# compiler's version notes (.comment) are no use to anyone running them, and
# Debian's own packaging removes them too.
file(GLOB programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND objcopy --remove-section=.comment "${program}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not tidy ${program}")
  endif()
endforeach()
