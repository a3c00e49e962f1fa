vorlind_test(visualizer_osd_worker_queue_test
  SOURCES worker_queue_test.cpp
  LIBS visualizer_osd TSAN)
