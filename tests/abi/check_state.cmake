# The library's writable data is its globals object, the objects int_init creates with
# their callbacks and the heap, the platform's object and the cached choices of the line
# kernels. A global anywhere else would escape the value-initialisation that starts every
# test from the library as it is loaded.
set(allowed
  plugin_globals the_platform
  Device_Fd PmddReadProc PmddWriteProc TheInterpreter TheScanner TheUsbDriver Heap_Handle
  "channel_kernels()::chosen" "clean_kernels()::chosen")

execute_process(COMMAND ${OBJDUMP} -t -C ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(unowned)
foreach(line IN LISTS lines)
  # Objects in .data and .bss; the name follows the size.
  if(NOT line MATCHES "^[0-9a-f]+ [^\t]* O \\.(data|bss)\t[0-9a-f]+ +(.+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "^\\.hidden " "" name "${name}")
  # The toolchain's own objects, the guards of function statics, and constant tables
  # (upper-case names) that the compiler placed among the writable data.
  if(name MATCHES "^[_.]" OR name MATCHES "^completed\\.[0-9]+$" OR name MATCHES "^guard variable for "
     OR name MATCHES "(^|::)[A-Z0-9_]+$")
    continue()
  endif()
  list(FIND allowed "${name}" index)
  if(index EQUAL -1)
    list(APPEND unowned "${name}")
  endif()
endforeach()
if(unowned)
  message(FATAL_ERROR "writable data outside the plug-in's globals object: ${unowned}")
endif()
