#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "nas/NASHelperClient.h"
#include "platform/HeapSettings.h"
#include "platform/MainExecutor.h"

// Until the main window exists, the program starts its services and exits:
// the log (with this launch's header) and the stored settings (defaults
// written on the first run, the one-time migration of older settings), and
// the network set-up of the NAS agents' client.
int main()
{
    geminor::platform::useScanHeapSettings();
    geminor::platform::MainExecutor::shared().bindToCurrentThread();
    geminor::LogManager::shared();
    geminor::SettingsManager::shared();
    geminor::initialiseNASNetworking();
    geminor::LogManager::shared().flush();
    return 0;
}
