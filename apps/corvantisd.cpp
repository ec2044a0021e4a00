/*
 * Runs corvantisd::main on the raw arguments; its result becomes the exit status.
 */
#include "daemon/daemon.h"

int main(int argc, char** argv) { return corvantisd::main(argc, argv); }
