# The block cycle through the simulated crate built in and as a plugin.
if(TARGET zivida_sim_driver)
  zivida_bench(driver zivida_sim zivida_device)
  add_dependencies(bench_driver zivida_sim_driver)
  target_compile_definitions(bench_driver PRIVATE
                             ZIVIDA_SIM_DRIVER_PATH="$<TARGET_FILE:zivida_sim_driver>")
endif()
