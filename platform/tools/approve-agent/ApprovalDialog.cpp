// The approval prompt's layout and words.
#include "ApprovalDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace hostos::approval {

namespace {

// "process N (name)": the program's name as the kernel keeps it, when it can still be read.
QString requester(qint64 pid) {
    // The kernel keeps at most 15 characters of the name and ends the file with a newline, hence
    // the trim below. A process that has exited has no such file, and an empty name then selects
    // the shorter text.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QString name =
        comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : "";
    // Escaped here because the result goes into the rich text of the details unescaped. Pid 4211
    // named camctl gives "process 4211 (camctl)".
    return name.isEmpty() ? QObject::tr("process %1").arg(pid)
                          : QObject::tr("process %1 (%2)").arg(pid).arg(name.toHtmlEscaped());
}

}  // namespace

// Builds the whole prompt from a copy of the request, which the agent later compares with each new
// list to see whether it still waits.
ApprovalDialog::ApprovalDialog(const WaitingRequest& request, QWidget* parent)
    : QDialog(parent), request_(request) {
    setObjectName("approvalDialog");
    setWindowTitle(tr("Allow a system extension?"));

    auto* icon = new QLabel;
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);

    auto* headline = new QLabel(tr("<b>A program wants to install a system extension.</b>"));
    // The three values go in with one arg call, so a "%2" inside an extension name stays as it is
    // instead of being replaced by the team. Extension and team are escaped, because the label
    // reads its text as HTML and markup in them must show as plain characters.
    auto* details = new QLabel(tr("<table>"
                                  "<tr><td>Extension:&nbsp;</td><td><b>%1</b></td></tr>"
                                  "<tr><td>Team:&nbsp;</td><td><b>%2</b></td></tr>"
                                  "<tr><td>Asked by:&nbsp;</td><td>%3</td></tr>"
                                  "</table>")
                                   .arg(request.extension.toHtmlEscaped(),
                                        request.team.toHtmlEscaped(), requester(request.pid)));
    details->setObjectName("details");
    details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Both places marked %1 are filled by the single arg, so the sentence and the command name the
    // same team.
    auto* consequence = new QLabel(
        tr("Allow approves the team %1: the extension is installed and runs with the system, and "
           "the team's extensions are not asked for again. Deny leaves the request waiting; you "
           "can still approve it later with <tt>hostos-approve %1</tt>.")
            .arg(request.team.toHtmlEscaped()));
    consequence->setWordWrap(true);

    auto* buttons = new QDialogButtonBox;
    // The role, not the label or the position, decides which signal of the button box a click
    // raises; the style may order the buttons differently per desktop.
    auto* allow = buttons->addButton(tr("&Allow"), QDialogButtonBox::AcceptRole);
    auto* deny = buttons->addButton(tr("&Deny"), QDialogButtonBox::RejectRole);
    allow->setObjectName("allow");
    deny->setObjectName("deny");
    deny_ = deny;
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* text = new QVBoxLayout;
    text->addWidget(headline);
    text->addWidget(details);
    text->addWidget(consequence);
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(text, 1);
    // Setting the layout on the dialog makes it the parent of the labels and buttons created above
    // without one, so they are deleted with it.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    setMinimumWidth(460);
}

// Push buttons in a dialog are auto-default, so the one that gets the focus also becomes the one
// Enter presses. This is why setting the focus is enough.
void ApprovalDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Deny has the focus, and so is the default button: neither Enter nor Space installs anything
    // by accident.
    deny_->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace hostos::approval
