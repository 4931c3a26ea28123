# Which tests exercise threads, by name ("Suite.Test"): the suites listed, any whose
# name holds "Refresh" or "Pass" (the refresh and sync passes), and a test of another
# suite whose own name says "Concurrent", "Threads" or "Pass". Read by the labelling
# step after discovery and by the thread-checker build, which compiles only the test
# files that hold such a test.
set(tl_concurrency_names
  "^(Runtime|Pool|WebHost|WebHostSetup|Dispatch|WorkQueue|IconQueue)Test\\."
  "^[^.]*(Refresh|Pass)"
  "\\.[^/]*(Concurren|Threads|Pass[A-Z0-9_]|Pass$)")
list(JOIN tl_concurrency_names "|" tl_concurrency_regex)
