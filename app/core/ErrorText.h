// Every outcome the two tools can report, in words a person understands.
#pragma once

#include <QString>

#include "app/core/ToolLines.h"

namespace orvane::app {

// A feedbridge error line's code (or another exception's own text) as a sentence.
QString bridgeErrorText(const QString& code);
// An extmanager failure line (a refusal, or the service's code and domain) as a sentence.
QString managerFailureText(const ManagerLine& line);
// A tool that ended without a final line: its exit status or the signal that ended it.
QString toolEndText(const QString& tool, int exitCode, bool crashed);

// What the person does to approve the camera extension.
QString approvalInstructions();
// How the person starts the platform's service.
QString serviceInstructions();

}  // namespace orvane::app
