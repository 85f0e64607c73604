# Reliability tests: hostile small pictures in child processes and faults of the file system
# around the program (the soak, the HTTP load and the kill test are in longruns/).
add_executable(test_picturebounds test_picturebounds.cpp)
target_link_libraries(test_picturebounds PRIVATE orvanta_picture GTest::gtest)
target_compile_definitions(test_picturebounds
                           PRIVATE ORVANTA_REPRODUCERS_DIR="${PROJECT_SOURCE_DIR}/fuzz/reproducers")
add_test(NAME test_picturebounds COMMAND test_picturebounds)
set_tests_properties(test_picturebounds PROPERTIES
                     ENVIRONMENT "QT_QPA_PLATFORM=${ORVANTA_TEST_PLATFORM}" TIMEOUT 300)

# The rest is Linux only: mount namespaces, inotify and /proc.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

# A file changing while it is read: the copy's source, the loader's picture.
add_executable(test_sourcechange test_sourcechange.cpp)
target_link_libraries(test_sourcechange PRIVATE orvanta_layer orvanta_picture GTest::gtest)
add_test(NAME test_sourcechange COMMAND test_sourcechange)
set_tests_properties(test_sourcechange PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# Full target file system (a tmpfs in a private mount namespace, as root), folders that go
# and come back, a supply file deleted after the scan.
add_executable(test_faults test_faults.cpp)
target_link_libraries(test_faults PRIVATE orvanta_app Qt6::Test GTest::gtest)
set_target_properties(test_faults PROPERTIES AUTOMOC ON)
add_test(NAME test_faults COMMAND test_faults)
set_tests_properties(test_faults PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
