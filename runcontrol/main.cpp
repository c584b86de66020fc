// runcontrol/main.cpp: the entry of zivida-dacq. No arguments: everything
// comes from the NetVars of the run directory.
#include "runcontrol/runcontrol.h"

int main() { return dacqMain(); }
