#include "foundation/LogManager.h"

#include "GeminorVersion.h"

// Until the main window exists, the program starts its services and exits.
int main()
{
    geminor::LogManager::info(std::string("Geminor ") + geminor::kShortVersion + " services started");
    geminor::LogManager::shared().flush();
    return 0;
}
