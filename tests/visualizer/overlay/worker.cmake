vorlind_test(visualizer_overlay_worker_queue_test
  SOURCES worker_queue_test.cpp
  LIBS visualizer_overlay TSAN)
