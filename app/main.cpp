/*
 * Passes the arguments on unchecked; run_duopick's result becomes the exit status.
 */
#include "app/run.h"

int main(int argc, char **argv) { return run_duopick(argc, argv); }
