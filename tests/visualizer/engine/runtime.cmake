vorlind_test(visualizer_engine_runtime_test
  SOURCES contexts_test.cpp preset_state_test.cpp custom_contexts_test.cpp textures_test.cpp
    stb_write.cpp
  LIBS visualizer_engine deps::stb)
vorlind_test(visualizer_engine_targets_test
  SOURCES targets_test.cpp random_values_test.cpp
  LIBS visualizer_engine)
vorlind_test(visualizer_engine_object_test
  SOURCES engine_test.cpp
  LIBS visualizer_engine)
vorlind_test(visualizer_engine_frame_test
  SOURCES frame_test.cpp
  LIBS visualizer_engine)
vorlind_test(visualizer_engine_passes_test
  SOURCES passes_test.cpp
  LIBS visualizer_engine)
vorlind_test(visualizer_engine_diagnostics_test
  SOURCES diagnostics_test.cpp shader_watch_test.cpp equation_budget_test.cpp
  LIBS visualizer_engine)
vorlind_test(visualizer_engine_draw_test
  SOURCES draw_rules_test.cpp draw_stages_test.cpp stb_write.cpp
  LIBS visualizer_engine deps::stb)
