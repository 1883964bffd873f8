# callbackmanager_warnings: the project's warning flags, linked PRIVATE into
# every target that this project compiles itself.
add_library(callbackmanager_warnings INTERFACE)
target_compile_options(callbackmanager_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  $<$<BOOL:${CALLBACKMANAGER_WERROR}>:-Werror>)
