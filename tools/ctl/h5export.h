// tools/ctl/h5export.h: every spectrum of the run directory into one HDF5
// file, for `zivida-ctl spectrum export --all --h5 FILE` and serve's export.
//
// The file holds one dataset per spectrum, named as the spectrum, of its
// cells as unsigned 32-bit numbers (each read once while zivida-dacq may
// fill it), with attributes: "cells"; when kept beside the spectrum (see
// spectruminfo.h) "calibration_offset_kev" and "calibration_gain_kev_per_cell",
// "group", "item", "offset", "shift" of its definition, and "board",
// "channel", "trailer_value" of its source. The root carries "run_directory",
// "run_number" (when known) and "written_utc". Written to FILE.tmp-PID
// beside it, then renamed: a reader never sees half a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The spectra of run directory home, read with pread (never mapped) and
// without following a link at the directory, its spectra folder or a file.
// runNumber (-1: not known) goes into the root's attributes. 0 with
// *spectra the count written, or -1 with *why.
int spectraWriteH5(const std::string& home, const std::string& path, int64_t runNumber,
                   size_t* spectra, std::string* why);
