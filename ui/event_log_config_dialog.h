#pragma once
// The event-log settings dialog (119, `CEventLogConfigDlg`): whether the collection scripts decide
// which event logs are exported ("use the product defaults"), or for Application, System and
// Security a check box with the number of recent days (0 the whole log, at most 3 digits).
// Modal; user-interface thread.
#include <windows.h>

#include "base/general_config.h"
#include "win/dialog.h"

namespace kyr {

// The four case settings the dialog edits; -1 days means the log is not exported.
struct EventLogSettings {
    int applogdays = -1;
    int syslogdays = -1;
    int securitylogs = -1;
    int useproductdefaults = 1;

    static EventLogSettings From(const GeneralConfig& config);
    void StoreIn(GeneralConfig& config) const;
};

class CEventLogConfigDlg : public Dialog {
public:
    explicit CEventLogConfigDlg(const EventLogSettings& settings) : m_settings(settings) {}
    // What OK settled; the opening values until then.
    const EventLogSettings& Settings() const { return m_settings; }

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;

private:
    void UpdateEnabling();
    bool Accept();

    EventLogSettings m_settings;
};

// Opens the dialog over `parent` with the configuration's "applogdays", "syslogdays",
// "securitylogs" and "useproductdefaults"; on OK stores the four values back into `config` and
// gives true. Cancel changes nothing.
bool ShowEventLogConfigDialog(HWND parent, GeneralConfig& config);

}  // namespace kyr
