// The descriptor owner of the ipc layer: the platform's one UniqueFD.
#pragma once

#include "hostos_internal/unique_fd.h"

namespace hostos::ipc {

using UniqueFd = hostos::UniqueFD;

}  // namespace hostos::ipc
