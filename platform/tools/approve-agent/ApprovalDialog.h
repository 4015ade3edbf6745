// The platform's approval prompt: one waiting system-extension request, named by its extension and
// its team, with Allow and Deny.
//
// Main (GUI) thread. Allow accepts the dialog and Deny rejects it (so do Escape and the window's
// close button): the agent that shows it decides what each means. The buttons' object names are
// "allow" and "deny", the dialog's "approvalDialog", for tests and accessibility tools.
#pragma once

#include <QDialog>

#include "RequestWatcher.h"

class QPushButton;

namespace hostos::approval {

class ApprovalDialog : public QDialog {
    Q_OBJECT

  public:
    explicit ApprovalDialog(const WaitingRequest& request, QWidget* parent = nullptr);

    const WaitingRequest& request() const { return request_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    WaitingRequest request_;
    QPushButton* deny_ = nullptr;
};

}  // namespace hostos::approval
