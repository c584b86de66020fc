# The simulated crate: its ZIVIDA_SIM parser and the blocks it makes.
if(TARGET zivida_sim)
  zivida_fuzz(sim zivida_sim zivida_device)
endif()
