/*
 * Hands the arguments to serverMain and returns its exit code.
 */
#include "servermain.h"

int main(int argc, char** argv)
{
    return serverMain(argc, argv);
}
