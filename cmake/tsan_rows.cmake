# The rows of the race-checking tree (cmake/tsan_tree.cmake): the graphics
# libraries' threads under ThreadSanitizer. Each entry is
#   "<row>|<test binary>|<gtest filter>[|<VAR=value>,...]"
# and becomes the ctest row tsan.<row> (label tsan), running that binary of
# the race-checking tree on the filter's cases. A race report, a lock-order
# inversion or a use of a freed object fails the row; cmake/tsan.supp holds
# the reports judged benign, each with its reason.
#
# A row "<row>|...|pending" (a fourth field of just "pending") carries the
# label tsan-pending instead: a known fault of the code under test, not yet
# mended, which ./test.sh leaves out unless asked (./test.sh -L tsan-pending).
#
# Cases whose threads live only a moment (pure rules), death tests (a fork of
# a threaded process) and cases timed against a wall clock stay out: the
# sanitizer runs code 5 to 15 times slower.
set(QELT_TSAN_ROWS
  # The write-back workers of GPU memory (the merge's worker pool) and the
  # write-back of submissions on the device.
  "wb_par|qelt_vkmem_tests|WbPar.*:WbParAb.*"
  "mem_wb|qelt_vkmem_dev_tests|Wb.*:WbModes.*:WbOrder.*:WbDefer.*-Wb.TheNeedIsTheLatestEarlierWriterOfTheSubmissionsPages"
  # Textures written by the GPU stored back into guest memory.
  "tex_wb|qelt_tex_wb_dev_tests|WriteBack.*:Shared.*:Replaced.*:Cleared.*:OwnedList.*"
  # The texture store: its asynchronous reads, the start pass, the write-back
  # through staging buffers; the prefetch.
  "texpre|qelt_tex_texpre_tests|Store.*"
  "texpre_dev|qelt_tex_texpre_dev_tests|StoreUploads.*:TexpreWb.*"
  "prefetch|qelt_tex_prefetch_dev_tests|Prefetch.*"
  # The release of SPIR-V only the prewarm read, its read-backs from several
  # threads, and the preload.
  "shader_release|qelt_shader_prepared_tests|ShaderFiles.ReleaseFrees*:ShaderFiles.ConcurrentReadBacks*:ShaderFiles.PreloadAndPrewarm*"
  # The pipeline workers: queues, waits, give-ups, the drain and shutdown.
  "pipe_async|qelt_pipe_async_dev_tests|AsyncOnDevice.*:ComputeOnDevice.*"
  # The chunk workers: the hand-over's order and chunked replay on the device.
  "chunk|qelt_vkexec_chunk_tests|Threads.*:HandOver.*"
  # The chunk workers resolving shadowed pools while the early-sync thread
  # takes them off the touch lists.
  "chunk_dev|qelt_vkexec_chunk_dev_tests|ChunkDev.*:Settings.*"
  # The temporal upscaler's frame-generation slots: a recording thread
  # publishing while the present thread reads without a lock.
  "tmp_fg|qelt_temporal_rules_tests|FgSlots.ConcurrentReads*"
  # The FidelityFX decision asked by the menu thread, the replay thread and
  # recording threads at once, over the fake library on the device.
  "tmp_ffx|qelt_vkexec_tmp_dev_tests|Ffx.CallersAtOnceShareOneDecision:Ffx.TheMenuAndTheReplayReadTheDecisionAtOnce"
  # The latency markers from the input, presenting, flip and present-wait
  # threads at once: the frame ring, the input-read words, the id queue.
  "latency|qelt_framegen_tests|LatThreads.*"
  # Frame generation's deferred releases handed over by four threads while
  # one drains.
  "fg_retire|qelt_framegen_tests|FgRetire.ManyThreads*"
  # The replay queue, the present and flip threads; the vsync thread.
  "backend|qelt_vk_backend_dev_tests|Replay.*:PresentThread.*"
  "present|qelt_vk_present_tests|PresentDev.BlitsAhead*:PresentDev.ScreenCommands*"
  "vsync|qelt_nvn_output_tests|VsyncThread.*:VsyncBindings.EventsOnce*"
  # The shutdown of GPU memory after pools left on the shadow's touch lists
  # (the lists are emptied before the records they name are freed).
  "mem_wb_shutdown|qelt_vkmem_dev_tests|Wb.TheNeedIsTheLatestEarlierWriterOfTheSubmissionsPages"
)
