// The shell's dialogs.  On this platform no window is made: ComDlg keeps the
// dialog identifier only, and KVProgressDlg is the one-line console progress
// display of an extraction, on standard output:
//
//   construction  "\n" and "Extracting files for Corvane installation..."
//   SetProgress   one "." each time a new highest percentage is a multiple
//                 of 10 (0 included: the first report of 0 prints nothing,
//                 since it is not above the starting value 0)
//   destruction   "\n", ending the line
//
// Every write is flushed at once, so the dots appear as the work goes on.
#ifndef KV_SHELL_COMDLG_H
#define KV_SHELL_COMDLG_H

#include <cstdint>

class ComDlg {
public:
    explicit ComDlg(std::int32_t dialogId);
    ComDlg(const ComDlg&) = delete;
    ComDlg& operator=(const ComDlg&) = delete;

    // Answers 1; there is no window to prepare here.
    virtual int OnInitDialog();

    std::int32_t GetDialogId() const { return m_lDialogId; }

protected:
    // Dialogs are deleted through their own class.
    ~ComDlg() = default;

private:
    void* m_pWindow;  // platforms with a windowing system; unused here
    std::int32_t m_lDialogId;
    void* m_pParent = nullptr;  // unused here
    void* m_pData = nullptr;    // unused here
};

class KVProgressDlg final : public ComDlg {
public:
    static constexpr std::int32_t kDialogId = 800;

    // Prints the banner.
    KVProgressDlg();
    // Ends the line.
    ~KVProgressDlg();

    // Records `percent` when it is above the last value shown, printing a dot
    // when it is a multiple of 10.  Answers 1: go on.
    int SetProgress(unsigned short percent);
    // No visible effect on this platform.
    void SetDisplayName(const char* name);

    unsigned short GetLastPercent() const { return m_usLastPercent; }

private:
    unsigned short m_usLastPercent = 0;
};

#endif  // KV_SHELL_COMDLG_H
