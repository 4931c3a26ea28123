# Run by CTest after the test discovery: gives the label "concurrency" to the tests
# that run code on several threads, which the ThreadSanitizer pass of scripts/test
# selects. Suites join by name: the listed ones, and any whose name holds "Refresh"
# or "Pass" (the refresh and sync passes); a test of another suite joins when its own
# name says "Concurrent", "Threads" or "Pass". Tests added with add_test() take the
# label in their own LABELS property.
include(${CMAKE_CURRENT_LIST_DIR}/concurrency_names.cmake)
foreach(tl_list IN ITEMS core_tests_TESTS app_tests_TESTS shell_tests_TESTS)
  foreach(tl_test IN LISTS ${tl_list})
    if(tl_test MATCHES "${tl_concurrency_regex}")
      set_tests_properties("${tl_test}" PROPERTIES LABELS concurrency)
    endif()
  endforeach()
endforeach()
