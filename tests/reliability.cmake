# Reliability tests: hostile small pictures in child processes, faults of the file system
# around the program, the soak and the served file under HTTP load. Linux only: mount
# namespaces, inotify, /proc and nginx.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()
add_executable(test_picturebounds test_picturebounds.cpp)
target_link_libraries(test_picturebounds PRIVATE orvanta_picture GTest::gtest)
target_compile_definitions(test_picturebounds
                           PRIVATE ORVANTA_REPRODUCERS_DIR="${PROJECT_SOURCE_DIR}/fuzz/reproducers")
add_test(NAME test_picturebounds COMMAND test_picturebounds)
set_tests_properties(test_picturebounds PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                     TIMEOUT 300)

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

# The soak (bench/soak runs the long one): a short run here.
add_executable(orvanta_soak ${PROJECT_SOURCE_DIR}/bench/soak.cpp)
target_include_directories(orvanta_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orvanta_soak PRIVATE orvanta_app Qt6::Test)
add_test(NAME soak_short COMMAND orvanta_soak 1500)
set_tests_properties(soak_short PROPERTIES TIMEOUT 300)

# The served file under HTTP load (bench/httpload runs the long one): a short run here.
add_executable(orvanta_httpload webserver/httpload.cpp)
target_include_directories(orvanta_httpload PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orvanta_httpload PRIVATE orvanta_app Qt6::Test)
target_compile_definitions(orvanta_httpload
                           PRIVATE ORVANTA_SITE="${PROJECT_SOURCE_DIR}/data/orvanta-nginx.conf")
add_test(NAME httpload_short COMMAND orvanta_httpload 5000 120)
set_tests_properties(httpload_short PROPERTIES TIMEOUT 240)

# Many viewers of the page against nginx (bench/viewers runs it; built here so it keeps
# building).
add_executable(orvanta_viewers webserver/viewers.cpp)
target_include_directories(orvanta_viewers PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orvanta_viewers PRIVATE orvanta_app Qt6::Test)
target_compile_definitions(orvanta_viewers
                           PRIVATE ORVANTA_SITE="${PROJECT_SOURCE_DIR}/data/orvanta-nginx.conf")

# The program killed at random moments while it rotates large pictures (bench/killtest runs
# 200 kills): a short run here.
add_test(NAME killtest_short COMMAND ${PYTHON3_PROGRAM} ${PROJECT_SOURCE_DIR}/bench/killtest.py
                                     $<TARGET_FILE:orvanta> 12)
set_tests_properties(killtest_short PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 2)
