// Image selection and the start of an upgrade.

#include "ui/vantor_dlg.h"

namespace vantor {

void CVantorDlg::OnBnClickedBrowse() {
    // Placeholder until the file classes land: only the choice is recorded.
    if (!m_chooseImage) {
        return;
    }
    if (auto path = m_chooseImage(*this)) {
        m_imagePath = *path;
    }
}

void CVantorDlg::OnBnClickedUpgrade() {
    // Placeholder until the file classes land.
}

}  // namespace vantor
