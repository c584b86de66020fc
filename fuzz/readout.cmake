# The readout fuzz target builds the readout sources itself, with assertions
# on, so the internal bound checks run while it fuzzes.
if(TARGET zivida_readout)
  zivida_fuzz(readout zivida_boardcontrol zivida_monitor zivida_services zivida_platform)
  target_sources(fuzz_readout PRIVATE ${PROJECT_SOURCE_DIR}/readout/readout.cpp
                                      ${PROJECT_SOURCE_DIR}/readout/rawstorage.cpp)
  target_compile_options(fuzz_readout PRIVATE -UNDEBUG)
endif()
