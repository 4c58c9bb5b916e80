# The heavy tests, each under one label. An entry names a GoogleTest suite
# ("PollLoad") or one test of a suite ("SpoolTest.ConcurrentClaimsHandEachRowOutOnce").
# A test named nowhere here is a plain test and runs in every leg: dev, asan
# and the Wine shards. tests/layout checks that every entry names tests.
#
#   load      loads the machine on purpose: many processes or threads at once
#             against one spool, listener or file. Each runs alone. The dev leg
#             runs the whole form; the asan and Wine legs the short form
#             (test::short_form(), which VURN_TEST_SHORT=1 turns on).
#   real_cli  runs the real Claude Code CLI (Linux only). The dev leg runs it;
#             what it exercises of vurn's memory the plain hook tests also
#             exercise under the sanitizers.
#   alone     judges a process gone by its pid seconds after it ended. Windows
#             hands a freed pid out again at once, and the Wine shards share
#             one process table, so a process started beside it could take
#             that pid. Each runs alone.
set(VURN_TEST_LABELS load real_cli alone)
# Labels whose tests are all *_posix_test.cpp: the Windows build has none.
set(VURN_POSIX_ONLY_LABELS real_cli)

set(VURN_LABEL_load
    AgentIdsTest.ConcurrentBumpsKeepTheHistoryWhole
    AlarmFile.ConcurrentUpdatesLoseNoEntry
    AtomicWrite.ConcurrentWritersNeverMixTheirTexts
    ContextStore.ConcurrentSavesAndAmendmentsOfOneAgentLoseNoSection
    EchoCommuneRun.ConcurrentRunsForOneSelfEachDeliverTheirBriefOnce
    FakeClaude.ConcurrentRunsTakeOneScriptLineEach
    FullDiskLoad
    LiveAgent.ConcurrentStartsFromManyProcessesLeaveOneWrapper
    LiveStart.ConcurrentStartsLeaveExactlyOneWrapper
    NewAlarmCommand.ConcurrentRunsRacingAFiringListenerKeepEveryEntryExactlyOnce
    PollAlarms.ConcurrentNewAlarmRunsWhileThePollFiresKeepEveryEntryExactlyOnce
    PollLoad
    PollLoadSignals
    PromiseLoad
    SpoolDrains.ConcurrentDrainsMeetingAHeldWriteLockLoseNothing
    SpoolDrains.ConcurrentHooksAndAStreamPollHandEachRowOutOnce
    SpoolTest.ConcurrentClaimsHandEachRowOutOnce
    SpoolTest.ConcurrentWritersAndOneDrainerLoseAndRepeatNothing)

set(VURN_LABEL_real_cli
    RealClaudeEcho
    RealClaudeLiveAgent
    RealClaudeModel
    RealClaudeMonitor
    RealClaudePlugin
    RealClaudeSession
    RealClaudeSessionStart
    RealClaudeUpdate
    RealClaudeWrapper)

set(VURN_LABEL_alone
    Wrapper.AnOrphanedSelfSignsOffAndStops)

# What each label's ctest entries carry besides the label. A fresh build has
# no record of how long each test took, so the real-CLI tests, slow ones
# among them, are told to start before the plain ones.
set(VURN_LABEL_PROPERTIES_load RUN_SERIAL TRUE)
set(VURN_LABEL_PROPERTIES_alone RUN_SERIAL TRUE)
set(VURN_LABEL_PROPERTIES_real_cli COST 30)

# The GoogleTest filter of a list of entries: "Suite" becomes "Suite.*".
function(vurn_gtest_filter out)
  set(patterns)
  foreach(name IN LISTS ARGN)
    if(name MATCHES "\\.")
      list(APPEND patterns ${name})
    else()
      list(APPEND patterns ${name}.*)
    endif()
  endforeach()
  list(JOIN patterns ":" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()
