# Runs strun on a timer program and on a program that does not compile.
execute_process(COMMAND ${STRUN} --scans 5 --cycle-ms 10 ${DATA}/timer.st
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "strun failed (${rc}): ${err}")
endif()
string(JSON scans GET "${out}" scans)
string(JSON done GET "${out}" variables done)
string(JSON count GET "${out}" variables scans)
string(JSON label GET "${out}" variables label)
if(NOT scans EQUAL 5 OR NOT done STREQUAL "OFF" OR NOT count EQUAL 5 OR NOT label STREQUAL "ok")
  message(FATAL_ERROR "unexpected output after 5 scans: ${out}")
endif()
# 50 ms after the first call (at 10 ms steps) the timer is done.
execute_process(COMMAND ${STRUN} --scans 6 ${DATA}/timer.st
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(JSON done GET "${out}" variables done)
string(JSON et GET "${out}" variables t1.ET)
if(NOT rc EQUAL 0 OR NOT done STREQUAL "ON" OR NOT et EQUAL 50)
  message(FATAL_ERROR "unexpected output after 6 scans: ${out} ${err}")
endif()

execute_process(COMMAND ${STRUN} ${DATA}/broken.st
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "expected exit status 1, got ${rc}: ${out}")
endif()
if(NOT err MATCHES "broken.st:5:6: error: undefined identifier 'y'" OR err MATCHES "error: error:")
  message(FATAL_ERROR "unexpected diagnostics: ${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "no output expected on failure: ${out}")
endif()

# Hidden slots of the same name (one CASE selector per CASE) appear once in "variables".
execute_process(COMMAND ${STRUN} --scans 1 ${DATA}/cases.st
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "\"_case_sel\"" keys "${out}")
list(LENGTH keys n)
string(JSON b GET "${out}" variables b)
if(NOT rc EQUAL 0 OR NOT n EQUAL 1 OR NOT b EQUAL 11)
  message(FATAL_ERROR "unexpected output of two CASE statements (${n} selector keys): ${out} ${err}")
endif()

# Counts strun cannot carry out are usage errors, not a crash.
foreach(args "--scans;1000000000000" "--scans;20000000;--time-scans"
             "--scans;1000000000;--cycle-ms;100000" "--scans;99999999999999999999")
  execute_process(COMMAND ${STRUN} ${args} ${DATA}/timer.st
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "usage: strun" OR NOT out STREQUAL "")
    message(FATAL_ERROR "expected a usage error for ${args}, got ${rc}: ${out} ${err}")
  endif()
endforeach()
