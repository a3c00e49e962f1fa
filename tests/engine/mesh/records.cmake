# Mesh records, the envelope, address text and the log sink; the clients' pure parsers
# (frames, reply heads, event streams, chunked bodies).
vorlind_test(mesh_records_test
  SOURCES mesh_records_test.cpp mesh_parsers_test.cpp mesh_test_support.cpp
  LIBS engine_mesh)
