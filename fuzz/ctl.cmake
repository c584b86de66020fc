# zivida-ctl: the spectrum text view and the command line.
if(TARGET zivida_ctl_lib)
  zivida_fuzz(ctl zivida_ctl_lib)
endif()
