#include "host/run.h"

int main(int argc, char** argv) { return velkin::host::Main("transfer", "0.6.6", argc, argv); }
