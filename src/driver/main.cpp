/*
 * Hands the whole command line to tulk_main, whose result becomes the exit status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return tulk::tulk_main(argc, argv); }
