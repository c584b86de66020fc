if(TARGET zivida_readout)
  zivida_bench(readout zivida_readout)
endif()
