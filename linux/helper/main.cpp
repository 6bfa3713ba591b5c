/*
 * Hands the process arguments to runMain and returns its exit status.
 */
#include "helper.h"

int main(int argc, char **argv)
{
    return tarnvale::helper::runMain(argc, argv);
}
