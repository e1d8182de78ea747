/*
 * Passes the command line to run_server and returns its exit status.
 */
#include "tm_server/startup.hpp"

int main(int argc, char** argv) { return tm_server::run_server(argc, argv); }
