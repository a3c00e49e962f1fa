# The mesh's admission rules as tables: what a peer has proved, whose place a newcomer takes
# (quotas per address and subnet, the ranks of discovery, answers, gossip and greetings), and
# the budget of dials gossip may cause.
vorlind_test(mesh_admission_rules_test
  SOURCES mesh_admission_rules_test.cpp
  LIBS engine_mesh)
