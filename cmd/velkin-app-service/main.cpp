/*
 * Runs the shared host entry point as "central" with version 0.6.6.
 */
#include "host/run.h"

int main(int argc, char** argv) { return velkin::host::Main("central", "0.6.6", argc, argv); }
