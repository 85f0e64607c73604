# Reliability tests: hostile small pictures in child processes, faults of the file system
# around the program.
add_executable(test_picturebounds test_picturebounds.cpp)
target_link_libraries(test_picturebounds PRIVATE orvanta_picture GTest::gtest)
target_compile_definitions(test_picturebounds
                           PRIVATE ORVANTA_REPRODUCERS_DIR="${PROJECT_SOURCE_DIR}/fuzz/reproducers")
add_test(NAME test_picturebounds COMMAND test_picturebounds)
set_tests_properties(test_picturebounds PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                     TIMEOUT 300)
