#include "app/ui/win32/statement_dialog.h"

#include "resources/resource.h"

namespace varnoq::app::win32 {

namespace {
// EndDialog result of Give up; the others (IDOK, IDCANCEL) continue.
constexpr INT_PTR kGiveUpResult = 0x100;
}  // namespace

CDutyAssert::CDutyAssert() : ModalDialog(IDD_DUTY_ASSERT) {}

StatementResult CDutyAssert::run(HWND owner) {
    return doModal(owner) == kGiveUpResult ? StatementResult::GiveUp : StatementResult::Continue;
}

bool CDutyAssert::onMessage(UINT message, WPARAM wParam, LPARAM, INT_PTR &result) {
    switch (message) {
    case WM_INITDIALOG:
        // No initialisation of its own; the default focus.
        result = TRUE;
        return true;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_DUTY_AGREE:
        case IDOK:
        case IDCANCEL:
            end(IDOK);
            result = TRUE;
            return true;
        case IDC_DUTY_GIVE_UP:
            end(kGiveUpResult);
            result = TRUE;
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

}  // namespace varnoq::app::win32
