# The headless node: the logic library and a command line, no window and no Qt Gui.
set(NODE_SOURCES
  node/node_setup.h node/node_setup.cpp
  node/auto_connect_keeper.h node/auto_connect_keeper.cpp
  node/node_commands.h node/node_commands.cpp
)
