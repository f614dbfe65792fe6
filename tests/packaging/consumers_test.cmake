# A tiny back-end builds against an installed staging tree of the plug-in, once through
# quorvel.pc and once through the CMake package, and runs with the staged library; the
# CMake package refuses another major version.
file(REMOVE_RECURSE ${WORK})
set(stage ${WORK}/stage)
foreach(component library development)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component}
    OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing the ${component} component failed")
  endif()
endforeach()
set(libdir ${stage}${PREFIX}/${LIBDIR})
separate_arguments(flags UNIX_COMMAND "${C_FLAGS}")

# Runs a consumer and checks that it loaded the staged library.
function(check_consumer program)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${program}
    OUTPUT_VARIABLE loaded ERROR_VARIABLE error RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} failed: ${error}")
  endif()
  get_filename_component(loaded_dir ${loaded} DIRECTORY)
  file(REAL_PATH ${loaded_dir} loaded_dir)
  file(REAL_PATH ${libdir} staged_dir)
  if(NOT loaded_dir STREQUAL staged_dir)
    message(FATAL_ERROR "${program} loaded ${loaded}, not the staged library")
  endif()
endfunction()

set(pkg_config_env PKG_CONFIG_LIBDIR=${libdir}/pkgconfig PKG_CONFIG_SYSROOT_DIR=${stage})
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${pkg_config_env} ${PKG_CONFIG} --modversion quorvel
  OUTPUT_VARIABLE modversion OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "quorvel.pc gives version '${modversion}', not ${VERSION}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${pkg_config_env} ${PKG_CONFIG} --cflags --libs quorvel
  OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
execute_process(COMMAND ${CC} ${flags} ${SOURCE}/consumer.c ${pc_flags} -o ${WORK}/pc-consumer
  RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building with quorvel.pc (${pc_flags}) failed: ${error}")
endif()
check_consumer(${WORK}/pc-consumer)

foreach(wanted IN ITEMS 2 3 1)
  set(build ${WORK}/cmake-consumer-${wanted})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${C_FLAGS}" -DCMAKE_PREFIX_PATH=${stage}${PREFIX}
    -DWANTED_VERSION=${wanted}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(wanted EQUAL 2)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "find_package(quorvel 2) failed:\n${output}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${build}
      OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "building with quorvel::quorvel failed:\n${output}")
    endif()
    check_consumer(${build}/consumer)
  elseif(status EQUAL 0 OR NOT output MATCHES "version: ${VERSION}")
    message(FATAL_ERROR "find_package(quorvel ${wanted}) did not refuse version ${VERSION}:\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
