# Included from jet/CMakeLists.txt: the compactor library and its tests.
add_library(hvq_jet_compact STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_context.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_layout.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_ids.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_index_plan.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_row_order.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_table_copier.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_carried_keys.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_index_trees.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compact_definitions.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/compactor.cc
)
target_link_libraries(hvq_jet_compact PUBLIC hvq_jet)

add_executable(jet_compact_test ${CMAKE_CURRENT_SOURCE_DIR}/compactor_test.cc)
target_link_libraries(jet_compact_test PRIVATE hvq_jet_compact
                      GTest::gtest_main)
target_compile_definitions(jet_compact_test PRIVATE
  HVQ_DEFAULT_CORPUS_DIR="${HVQ_DEFAULT_CORPUS_DIR}")
gtest_discover_tests(jet_compact_test)
