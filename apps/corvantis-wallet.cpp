/*
 * Hands the command line unchanged to wallet_cli::main and returns its status.
 */
#include "wallet_cli/wallet_cli.h"

int main(int argc, char** argv) { return wallet_cli::main(argc, argv); }
