# The library exports exactly the seven entry points and carries its soname.
set(expected function_s_0 function_s_1 int_fini int_init int_power_saving_mode int_read int_write)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(symbols)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ ]+)$")
    list(APPEND symbols ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT symbols)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  actual:   ${symbols}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[libquorvel\\.so\\.2\\]")
  message(FATAL_ERROR "soname of ${LIBRARY} is not libquorvel.so.2")
endif()
