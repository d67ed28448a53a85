# Runs inside CTest after the emulated/ copies of the unit tests are discovered.
foreach(lw_test IN LISTS lumaweave_emulated_tests)
  set_tests_properties("${lw_test}" PROPERTIES
    LABELS "unit;emulated"
    ENVIRONMENT "LUMAWEAVE_BACKEND=emulated;LUMAWEAVE_HAZARD_CHECK=1")
endforeach()
