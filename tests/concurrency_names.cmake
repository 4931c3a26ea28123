# Which tests exercise threads, by name ("Suite.Test"): the suites listed, any whose
# name holds "Refresh" or "Pass" (the refresh and sync passes), and a test of another
# suite whose own name says "Concurrent", "Threads" or "Pass". Read by the labelling
# step after discovery and by the thread-checker build, which compiles only the test
# files that hold such a test.
# Suites and tests whose names say nothing of it are listed by name below; the
# unit suites fail a test that runs its code on threads and is named by none
# of these (tests/support/thread_watch.cpp).
set(tl_concurrency_names
  "^(Runtime|Pool|WebHost|WebHostSetup|Dispatch|WorkQueue|IconQueue)Test\\."
  "^[^.]*(Refresh|Pass)"
  "\\.[^/]*(Concurren|Threads|Pass[A-Z0-9_]|Pass$)"
  "^[A-Za-z]*WebHost[A-Za-z]*Test\\."
  "^HostileClientTest\\."
  "^HostileUploadTest\\.UploadsAreRefusedOnTheirHeadersBeforeTheirBody$"
  "^HostileUploadTest\\.AProbedOrCutDownloadStaysForTheGetThatDeliversIt$"
  "^(WempCacheLock|ServiceLock|InstanceClaim|WriteGate)Test\\."
  "^DockerCommandsTest\\.DockerAnswersWhileTheServiceClientIsBusy$"
  "^SetupRestoreTest\\.ASecondInstanceLeavesTheStagedRestoreWaiting$"
  "^AccountCommandsTest\\.SyncsOfOneAccountNeverOverlapWhileTwoAccountsDo$"
  "^ArticlesTest\\.FlagChangesWaitForAnotherWriterInsteadOfFailing$"
  "^ClientTest\\.PooledConnectionsServeEveryThread$"
  "^ExchangeTest\\.CancelReachesAnExchangeInFlightQuickly$"
  "^ProxiedFetchTest\\.SwapDuringASlowDownloadLeavesItOnTheOldProxy$"
  "^SecretTest\\.InstancesStartingTogetherShareOneKeyFile$"
  "(^|/)TransferCancel\\.StalledTransferEndsPromptlyAndClosesItsConnection")
list(JOIN tl_concurrency_names "|" tl_concurrency_regex)
