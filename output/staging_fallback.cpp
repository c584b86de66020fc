// output/staging_fallback.cpp: the readout staging area, for a tree in which
// readout/ is not built yet (the output buffers read it; readout/ owns it).
#include "readout/readout.h"

ReadoutStaging gStaging;
