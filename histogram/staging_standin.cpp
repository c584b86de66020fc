// histogram/staging_standin.cpp: the staging area of readout/, defined here
// only while the readout library is not part of the build.
#include "readout/readout.h"

ReadoutStaging gStaging;
