// CDutyAssert: the statement shown at every interactive start (template 130).
#pragma once

#include "app/main_window_view.h"
#include "app/ui/win32/dialog.h"

namespace varnoq::app::win32 {

class CDutyAssert final : public ModalDialog {
public:
    CDutyAssert();
    // Agree, Enter and Escape continue; Give up ends the process (status 1,
    // by the caller).
    StatementResult run(HWND owner);

protected:
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR &result) override;
};

}  // namespace varnoq::app::win32
