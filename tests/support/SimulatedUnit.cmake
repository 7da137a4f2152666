# Adds the simulated unit's test helper to the test support library and lets
# it find the tool it starts. Included from tests/CMakeLists.txt after
# halvora_test_support is defined.
include_guard(GLOBAL)

if(TARGET simulated_unit)
    target_sources(halvora_test_support PRIVATE
        "${CMAKE_CURRENT_LIST_DIR}/SimulatedUnit.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/SimulatedUnit.h")
    target_compile_definitions(halvora_test_support PRIVATE
        HALVORA_SIMULATED_UNIT_PATH="$<TARGET_FILE:simulated_unit>")
    add_dependencies(halvora_test_support simulated_unit)
endif()
