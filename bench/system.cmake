# The whole-program benchmark: bench/run_system_bench drives zivida-dacq,
# zivida-ctl and zivida-tsrecv; bench_system_stream is its reference TCP
# sender and sink. Not part of CI.
if(TARGET zivida_tsrecv_lib)
  add_executable(bench_system_stream system_stream.cpp)
  target_link_libraries(bench_system_stream PRIVATE zivida_tsrecv_lib Threads::Threads)
  target_include_directories(bench_system_stream PRIVATE ${PROJECT_SOURCE_DIR})
endif()
