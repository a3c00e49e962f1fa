# Tests of the foundation's base services: files, threads, logger, event loop, network monitor.
vorlind_test(foundation_files_test
  SOURCES file_util_test.cpp json_util_test.cpp
  LIBS engine_foundation)

vorlind_test(foundation_threads_test
  SOURCES thread_test.cpp sync_test.cpp thread_reaper_test.cpp worker_queue_test.cpp
    work_pool_test.cpp
  LIBS engine_foundation
  TSAN)

vorlind_test(foundation_logger_test
  SOURCES logger_test.cpp log_redaction_test.cpp log_throttle_test.cpp
  LIBS engine_foundation
  TSAN)

vorlind_test(foundation_event_loop_test
  SOURCES event_loop_test.cpp async_queue_test.cpp
  LIBS engine_foundation
  TSAN)

vorlind_test(foundation_network_test
  SOURCES network_test.cpp
  LIBS engine_foundation
  TSAN)
