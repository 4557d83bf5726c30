# Runs inside CPack after the staging install: Debian ships manual pages
# gzipped (-n: no name or time stamp, so the package builds the same twice);
# `cmake --install` keeps them plain, which man reads as well.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS staged)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not compress ${page}")
  endif()
endforeach()
