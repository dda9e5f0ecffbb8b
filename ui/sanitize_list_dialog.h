#pragma once
// The sanitize list dialog (338): the domain endings under which a sanitized result masks host
// names (the case setting "domainends", comma-separated). The user adds endings such as
// ".corp.example" and removes them; OK writes the list back. Modal; user-interface thread.
#include <windows.h>

#include <string>
#include <vector>

#include "base/general_config.h"
#include "win/dialog.h"

namespace kyr {

// An ending as the list keeps it: trimmed, with a leading "."; empty when the text is no domain
// ending (only letters, digits, "-" and single "." between labels, at most 253 characters).
std::wstring NormalizedDomainEnding(const std::wstring& text);

class CSanitizeListDlg : public Dialog {
public:
    explicit CSanitizeListDlg(const std::wstring& domainends);
    // What OK settled, comma-separated; the opening text until then.
    const std::wstring& DomainEnds() const { return m_domainends; }

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;

private:
    bool AddTypedEnding();
    void RemoveSelected();
    void UpdateButtons();
    std::vector<std::wstring> Items() const;

    std::wstring m_domainends;
};

// Opens the dialog over `parent` with the configuration's "domainends"; on OK stores the edited
// list back into `config` and gives true. Cancel changes nothing.
bool ShowSanitizeListDialog(HWND parent, GeneralConfig& config);

}  // namespace kyr
