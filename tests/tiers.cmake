# Every test belongs to one tier, which is its ctest label (scripts/test.sh --quick runs unit
# and scan; `ctest -L e2e` runs one tier):
#   unit       the plug-in and the host side against scripted devices and fakes
#   scan       whole scans through the plug-in against the emulator, on a virtual clock
#   sweep      scans and checks over many settings, minutes of work together
#   e2e        the programs as a user runs them (quorvel-scan, SANE's front ends, saned)
#   usb        libusb against fake devices on a fake bus
#   packaging  the install, the consumers of the library and the Debian packages
#   fuzz       the fuzz targets: corpus replays, or the campaign of a fuzz build
# The test structure.tiers fails for a test that has none of them.
set(QUORVEL_TEST_TIERS unit scan sweep e2e usb packaging fuzz)

function(quorvel_check_tier tier)
  if(NOT tier IN_LIST QUORVEL_TEST_TIERS)
    message(FATAL_ERROR "'${tier}' is no test tier; the tiers are ${QUORVEL_TEST_TIERS}")
  endif()
endfunction()

# quorvel_tier(TIER test...): the tests, added with add_test, are of the tier.
function(quorvel_tier tier)
  quorvel_check_tier(${tier})
  set_tests_properties(${ARGN} PROPERTIES LABELS ${tier})
endfunction()

# quorvel_discover_tests(TARGET TIER [PROPERTIES prop value ...] [other gtest_discover_tests
# arguments]): the program's Google Test cases, each a test of the tier.
function(quorvel_discover_tests target tier)
  quorvel_check_tier(${tier})
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROPERTIES")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${arg_UNPARSED_ARGUMENTS}
    PROPERTIES LABELS ${tier} ${arg_PROPERTIES})
endfunction()
