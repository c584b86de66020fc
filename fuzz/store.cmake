# The NetVar store: arbitrary store images through every operation and
# zivida-ctl's get, list and stats.
if(TARGET zivida_ctl_lib)
  zivida_fuzz(store zivida_ctl_lib zivida_services)
endif()
