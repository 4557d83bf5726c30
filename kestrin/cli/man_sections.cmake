# Writes the help2man include file: every subcommand's --help, so the man page
# documents each one from the text the program itself prints.
#   cmake -DCLI=path/to/kestrin-cli -DOUT=file -P man_sections.cmake
set(text "[SUBCOMMANDS]\n")
foreach(command "list" "info" "convert" "zip" "unzip" "settings show" "settings set" "verify" "rename" "patch info" "patch apply" "patch make")
  separate_arguments(args UNIX_COMMAND "${command} --help")
  execute_process(COMMAND ${CLI} ${args} OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${command} --help failed")
  endif()
  # The exit codes are told once, in the page's own section.
  string(FIND "${help}" "Exit codes:" footer)
  if(footer GREATER -1)
    string(SUBSTRING "${help}" 0 ${footer} help)
  endif()
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
  string(APPEND text ".SS \"${command}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUT} "${text}")
