# zivida-ctl: round trip of an action, a NetVar read, the spectrum view.
if(TARGET zivida_ctl_lib)
  zivida_bench(ctl zivida_ctl_lib)
endif()
