/*
 * Hands the command-line arguments to app_run and exits with its status.
 */
#include "brannox/app/lib.hpp"

int main(int argc, char** argv) { return brannox::app::app_run(argc, argv); }
