// brevimo: converts a file of vCard 2.1 cards into a CSV file.
#include "startup.h"

int main(int argc, char **argv) { return cli::Main(argc, argv); }
