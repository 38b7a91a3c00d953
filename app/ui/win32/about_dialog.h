// CAboutDlg: contact addresses, the maker's site link and the version
// (template 100). A new object for each showing.
#pragma once

#include "app/ui/win32/dialog.h"

namespace varnoq::app::win32 {

class CAboutDlg final : public ModalDialog {
public:
    CAboutDlg();
    ~CAboutDlg() override;

protected:
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR &result) override;

private:
    // The underlined font of the two mailboxes, owned by the dialog object.
    HFONT font_ = nullptr;
};

}  // namespace varnoq::app::win32
