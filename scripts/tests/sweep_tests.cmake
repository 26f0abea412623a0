# End-to-end tests of scripts/sweep and scripts/plot (label "e2e"). The sweep
# tests run the reclaimbench of this build with one-second runs, or a
# stand-in for it (scripts/tests/fake_reclaimbench) where a test drives what
# happens between runs; the plot tests draw a fixed results file. The main
# path run as an unprivileged user has the label "unprivileged" (skipped,
# saying why, when not root or without such a user). Include this file after
# the reclaimbench target is defined:
#
#   include(${PROJECT_SOURCE_DIR}/scripts/tests/sweep_tests.cmake)
#
# Not registered in the sanitizer builds. The scripts run with Debian's
# /usr/bin/python3, which has matplotlib.
if(ORBEL_BUILD_TESTS AND ORBEL_SANITIZE STREQUAL "")
  find_program(ORBEL_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT ORBEL_SYSTEM_PYTHON3)
    message(WARNING "/usr/bin/python3 not found: the sweep and plot tests are not registered")
  else()
    set(_sweep_tests
      SweepTest.test_kept_table_of_schemes_is_the_programs
      SweepTest.test_kept_table_of_counted_schemes_is_the_programs
      SweepTest.test_tiny_sweep_writes_one_row_per_run
      SweepTest.test_grid_leaves_out_the_schemes_a_structure_refuses
      SweepTest.test_failed_run_is_recorded_and_the_sweep_goes_on
      SweepTest.test_run_past_its_timeout_is_killed_and_recorded
      SweepTest.test_resume_completes_a_cut_short_file_and_then_adds_nothing
      SweepTest.test_allocator_is_preloaded_and_recorded
      SweepTest.test_bad_input_is_refused_before_anything_runs
      SweepTest.test_stall_keydist_and_series_reach_the_command_and_the_row
      SweepTest.test_resume_rewrites_a_file_of_the_earlier_layout_and_keeps_its_runs
      SweepTest.test_runs_with_and_without_series_are_pairs_that_alternate
      SweepTest.test_latency_reaches_the_command_and_the_row
      SweepTest.test_threads_in_cores_follow_the_units_the_sweep_may_use
      SweepTest.test_dry_run_shows_the_environment_of_every_run
      SweepSafetyTest.test_out_of_bounds_and_unused_settings_are_refused
      SweepSafetyTest.test_row_cut_short_by_a_file_size_limit_is_removed_and_the_sweep_stops
      SweepSafetyTest.test_full_disk_stops_the_sweep_with_the_file_as_it_was
      SweepSafetyTest.test_a_second_sweep_on_the_same_file_is_refused
      SweepSafetyTest.test_killing_the_sweep_ends_its_run
      FakeBenchTest.test_results_file_replaced_deleted_or_overwritten_stops_the_sweep
      FakeBenchTest.test_program_that_cannot_be_started_stops_the_sweep_with_the_file_whole
      FakeBenchTest.test_warnings_are_kept_and_defines_no_run_reads_are_refused
      FakeBenchTest.test_run_held_up_past_its_interval_is_flagged_and_plot_can_leave_it_out
      FakeBenchTest.test_words_name_the_link_and_the_signal
      FakeBenchTest.test_a_latin1_locale_keeps_every_file_utf8
      FakeBenchTest.test_shuffled_order_pairs_identical_schemes_on_a_machine_that_slows_down
      FakeBenchTest.test_seed_fixes_the_order_and_resume_goes_on_in_it
      FakeBenchTest.test_machine_state_provenance_and_placement_are_recorded
      FakeBenchTest.test_latency_histograms_reach_the_rows_and_the_plot
      FakeBenchTest.test_allocator_version_is_its_packages
      FakeBenchTest.test_every_earlier_layout_is_rewritten_and_its_runs_count
      PlotTest.test_plot_turns_a_fixed_csv_into_figures_and_report
      PlotTest.test_plot_draws_series_and_stall_comparison_from_fixed_files
      PlotTest.test_plot_draws_held_back_relative_cost_and_latency_from_a_fixed_file
      PlotTest.test_plot_puts_update_share_key_range_or_periods_on_the_x_axis
      PlotTest.test_plot_marks_range_queries_answered_by_searches
      PlotTest.test_plot_tells_what_each_measurement_costs_and_draws_throughput_over_time
      PlotTest.test_plot_refuses_a_broken_series_file
      PlotTest.test_plot_refuses_files_it_cannot_draw
      PlotTest.test_plot_that_cannot_write_its_figures_leaves_none)
    # scripts/sweep --slurm and collect; the cluster test starts a one-node
    # Slurm cluster of its own (root, slurm-wlm and munge), or is skipped.
    set(_slurm_tests
      CollectTest.test_collect_keeps_every_run_once_and_lists_the_missing_and_failed
      CollectTest.test_local_resume_merges_the_shards_and_runs_only_what_they_lack
      CollectTest.test_collect_and_tasks_refuse_what_they_cannot_do
      CollectTest.test_collect_takes_a_shard_cut_in_its_header_as_empty_and_says_the_queue_is_unknown
      ScriptPathTest.test_folders_are_quoted_in_the_batch_script_or_refused
      RefusalTest.test_submission_is_refused_before_anything_is_submitted
      PlotByHostTest.test_plot_by_host_gives_each_machine_its_panels_and_provenance
      ClusterTest.test_grid_on_a_cluster_matches_a_local_sweep_and_resume_completes_a_cancelled_task
      ClusterTest.test_results_folders_with_blanks_and_quotes_run_on_a_cluster)
    set(_unprivileged_tests
      UnprivilegedTest.test_sweep_and_plot_run_as_an_ordinary_user)
    # scripts/plot on small files made by the test: what each figure draws
    # (its --dump-data), the intervals, pairing, colours and tables.
    set(_plot_tests
      PlotFigureTest.test_rows_of_two_machines_are_never_paired_across_them
      PlotFigureTest.test_failed_runs_are_marked_at_their_x_and_listed_with_their_settings
      PlotFigureTest.test_a_scheme_wears_one_colour_in_every_figure
      PlotFigureTest.test_tables_are_written_as_csv_and_booktabs
      PlotFigureTest.test_paired_ratios_of_two_identical_schemes_under_a_drift_hold_one
      PlotFigureTest.test_settings_become_line_styles_and_single_points_become_bars
      PlotFigureTest.test_schemes_labels_and_formats
      PlotFigureTest.test_disturbed_runs_are_listed_and_left_out_on_request
      PlotFigureTest.test_stall_comparison_draws_the_held_back_peak
      PlotFigureTest.test_latency_distribution_is_drawn_from_the_medians_of_the_quantiles
      PlotFigureTest.test_latency_distribution_merges_the_histograms_of_the_repetitions
      PlotFigureTest.test_a_note_reaches_every_figure
      PlotFigureTest.test_time_series_without_stalls_puts_three_thread_counts_side_by_side
      PlotFigureTest.test_memory_and_time_series_are_on_log_axes_in_the_schemes_colours
      BootstrapTest.test_interval_holds_the_median_and_narrows_with_repetitions
      BootstrapTest.test_paired_ratios_cancel_what_moved_both_runs)
    # Each case its own CTest test, named after the case without its class.
    foreach(_list IN ITEMS sweep slurm unprivileged plot)
      set(_file ${_list})
      set(_label e2e)
      if(_list STREQUAL "unprivileged")
        set(_file sweep)
        set(_label unprivileged)
      endif()
      foreach(_case IN LISTS _${_list}_tests)
        string(REGEX REPLACE "^[A-Za-z]+\\.test_" "" _name "${_case}")
        add_test(NAME scripts.${_name}
                 COMMAND ${ORBEL_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/test_${_file}.py ${_case})
        set_tests_properties(scripts.${_name} PROPERTIES
          LABELS ${_label}
          TIMEOUT 300
          SKIP_REGULAR_EXPRESSION "OK \\(skipped="
          ENVIRONMENT "RECLAIMBENCH=$<TARGET_FILE:reclaimbench>")
        if(_case MATCHES "^ClusterTest\\.")
          # One Slurm cluster at a time: each names this machine's node.
          set_tests_properties(scripts.${_name} PROPERTIES RESOURCE_LOCK slurm_cluster)
        endif()
      endforeach()
    endforeach()
  endif()
endif()
