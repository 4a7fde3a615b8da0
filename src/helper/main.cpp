/*
 * Hands the process arguments to helperMain and returns its result as exit status.
 */
#include "helper/HelperMain.h"

int main(int argc, char** argv)
{
    return geminor::helper::helperMain(argc, argv);
}
