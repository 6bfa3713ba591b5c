# The headless node: the logic library and a command line, no window and no Qt Gui.
set(NODE_SOURCES
  node/node_setup.h node/node_setup.cpp
  node/auto_connect_keeper.h node/auto_connect_keeper.cpp
  node/node_program.h node/node_program.cpp
  node/node_command.h
  node/login_command.cpp
  node/register_command.cpp
  node/run_command.cpp
  node/status_command.cpp
  node/status_figures.h node/status_figures.cpp
  node/logout_command.cpp
  node/node_commands.h node/node_commands.cpp
)
