// The console dialogs.
#include "shell/comdlg.h"

#include <cstdio>

namespace {
// Each piece of text goes straight to standard output; nothing is kept in the dialog object.
void Show(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
}  // namespace

ComDlg::ComDlg(std::int32_t dialogId) : m_pWindow(nullptr), m_lDialogId(dialogId) {}

int ComDlg::OnInitDialog() { return 1; }

KVProgressDlg::KVProgressDlg() : ComDlg(kDialogId) {
    Show("\n");
    Show("Extracting files for Corvane installation...");
}

KVProgressDlg::~KVProgressDlg() { Show("\n"); }

int KVProgressDlg::SetProgress(unsigned short percent) {
    // Only a strictly higher value is taken, so 10, 10, 20 prints two dots, and 15 followed by 10
    // prints nothing for the 10.
    if (percent > m_usLastPercent) {
        m_usLastPercent = percent;
        // A jump past a multiple of 10 prints no dot: 9 followed by 21 records 21 silently.
        if (percent % 10 == 0) Show(".");
    }
    return 1;
}

void KVProgressDlg::SetDisplayName(const char*) {}
